#pragma once
// The arithmetic the frame does inline between its calls into the scene, the world and the
// views: the window's scale factor, the frame's clocks, the hour of the day, the night
// weight, the sky cover, the bloom weight, the projection and the pick view. Pure functions.

namespace qm_render::frame {

// The window's scale factor as the UI, scripted pointer positions, the pick view and the
// labels divide by it: a factor that is not finite or not above 0 counts as 1.
double usable_scale_factor(double factor);

}  // namespace qm_render::frame
