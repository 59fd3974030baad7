#pragma once
// The frame's table of timed passes as data: the rows in frame order with their pass, label,
// whether they need loaded content and how their CPU time is counted; and the two rules the
// frame applies across rows: which HDR pass resolves the multisampled frame, and whether the
// shadow casters are drawn. The frame driver (renderer_frame.cpp) pairs each row with its
// condition and recorder.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "render/timings.hpp"

namespace qm_render {

struct CascadeFlags;

// How a row's CPU time is counted.
enum class CpuTimeRule : std::uint8_t {
  Pass,         // the recording of the pass
  PassPlus,     // the pass plus a preparation timed earlier in the frame
  SceneUpdate,  // from the end of the debug HUD's build to the end of the pass
};

struct PassRow {
  std::uint8_t number = 0;  // 1 to 20, in frame order
  Pass pass = Pass::Cull;
  std::string_view label{};
  bool loaded_only = false;  // runs only for loaded content
  CpuTimeRule cpu = CpuTimeRule::Pass;
};

inline constexpr std::array<PassRow, kPassCount> kPassTable = {{
    {1, Pass::Skin, "skin", true, CpuTimeRule::Pass},
    {2, Pass::Cull, "cull", true, CpuTimeRule::SceneUpdate},
    {3, Pass::LightCull, "light cull", true, CpuTimeRule::Pass},
    {4, Pass::Shadow, "shadow", true, CpuTimeRule::Pass},
    {5, Pass::Casters, "casters", true, CpuTimeRule::Pass},
    {6, Pass::LightShadow, "light shadow", true, CpuTimeRule::Pass},
    {7, Pass::Prepass, "prepass", true, CpuTimeRule::Pass},
    {8, Pass::Scene, "scene", false, CpuTimeRule::Pass},
    {9, Pass::Characters, "characters", true, CpuTimeRule::Pass},
    {10, Pass::Ao, "ao", true, CpuTimeRule::Pass},
    {11, Pass::Sky, "sky", true, CpuTimeRule::Pass},
    {12, Pass::Water, "water", true, CpuTimeRule::Pass},
    {13, Pass::Particles, "particles", true, CpuTimeRule::PassPlus},
    {14, Pass::Blend, "blend", true, CpuTimeRule::Pass},
    {15, Pass::Taa, "taa", false, CpuTimeRule::Pass},
    {16, Pass::Bloom, "bloom", false, CpuTimeRule::Pass},
    {17, Pass::ToneMap, "tone map", false, CpuTimeRule::Pass},
    {18, Pass::Overheads, "overheads", false, CpuTimeRule::PassPlus},
    {19, Pass::Ui, "ui", false, CpuTimeRule::Pass},
    {20, Pass::Overlay, "overlay", false, CpuTimeRule::PassPlus},
}};

// The rows from "scene" up to "blend" draw into the HDR colour; the last of them that runs
// resolves it.
struct HdrRuns {
  bool characters = false;
  bool sky = false;
  bool water = false;
  bool particles = false;
  bool blend = false;
};

// Each HDR pass's `last` flag, and whether the particle pass keeps its samples for a blend
// pass that follows.
struct ResolveFlags {
  bool scene = false;
  bool characters = false;
  bool sky = false;
  bool water = false;
  bool blend = true;
  bool particles_keep_samples = false;
  bool operator==(const ResolveFlags&) const = default;
};
ResolveFlags resolve_flags(const HdrRuns& runs);

// Whether the "casters" pass runs: walking the scene's cascades (at most four) in order, some
// cascade is redrawn, has dynamic casters recorded, or is marked to redraw its casters.
bool casters_needed(std::span<const CascadeFlags> cascades);

// The clear colour of the scene pass for the triangle and the stress scene.
inline constexpr std::array<double, 4> kTestSceneClear = {0.0566, 0.0616, 0.0716, 1.0};

}  // namespace qm_render
