#pragma once
// The live-entity source: an optional object a host (the game client) hands the renderer at
// construction. Each frame it reports what the world should show (entities, vehicles, where
// the camera goes, the time of day, HUD lines); it hears every input event and the camera.
// The launcher hands none.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/messages/messages.hpp"
#include "render/frame_math.hpp"
#include "render/math.hpp"
#include "render/seams/entities.hpp"
#include "render/seams/litter.hpp"
#include "render/views.hpp"

namespace qm_render {

class World;

struct LiveFocus {
  double x = 0;  // grid cells
  double y = 0;
  std::int64_t level = 0;

  bool operator==(const LiveFocus&) const = default;
};

struct LiveTimeOfDay {
  double hour = 0;      // fraction of the day
  double daylight = 0;  // share of the day between sunrise and sunset
  double clock = 0;     // seconds, the day cycle's clock

  bool operator==(const LiveTimeOfDay&) const = default;
};

// One frame's report. Only these parts are read.
struct LiveResult {
  std::optional<std::uint64_t> space{};  // an index into the space picker's list
  std::optional<LiveFocus> focus{};
  bool close_preset = false;                      // the rig's preset while the source gives a focus
  std::optional<double> heading{};                // a yaw the rig turns to, radians
  std::optional<std::array<double, 2>> marker{};  // the ground marker's (x, z)
  std::optional<LiveTimeOfDay> time_of_day{};
  std::vector<EntityRecord> entities{};  // labels, tags, hearing, roofs, instance sync
  std::vector<EntityRecord> cast{};      // the second list the characters redress
  std::vector<VehicleRecord> vehicles{};
  // Points (x, z) the roofs also look at.
  std::array<std::optional<std::array<double, 2>>, 2> roof_points{};
  std::shared_ptr<const LitterItems> litter{};  // none: no litter change this frame
  std::optional<std::string> live_line{};       // the HUD's live row
  std::optional<std::string> live_status{};     // the "live status" window
  bool clear_marks = false;                     // clear the world's entity marks
};

class LiveSource {
 public:
  virtual ~LiveSource() = default;

  // The report of this frame, if any.
  virtual std::optional<LiveResult> frame(Instant now) = 0;
  // The rig's smoothed yaw and view matrix, on frames the rig steered.
  virtual void camera(double yaw, const math::Mat4& view) = 0;
  // Every input event, with whether the UI took it, the last pick view (none until the rig
  // has steered once) and the world when there is one. Its result is not used.
  virtual void input(const qm_engine::InputEvent& event, bool taken, const frame::PickView* pick,
                     World* world) = 0;
};

}  // namespace qm_render
