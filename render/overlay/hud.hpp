#pragma once
// The debug HUD's text: the figures the renderer hands over each frame (`HudStats`), the
// exact lines built from them, and the space picker's rows. The lines are drawn by the
// diagnostic GUI layer's "debug overlay" window (overlay/windows.hpp).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/frame.hpp"
#include "render/modes.hpp"
#include "render/seams/world.hpp"
#include "render/timings.hpp"

namespace qm_render {

struct SpacePicker;

// One row of the space picker.
struct PickerRow {
  std::string text{};
  bool is_cursor = false;   // under the picker's cursor
  bool is_current = false;  // the space entered last

  bool operator==(const PickerRow&) const = default;
};

struct CascadeDraws {
  std::uint32_t draws = 0;
  std::uint32_t tris = 0;

  bool operator==(const CascadeDraws&) const = default;
};

// The sun shadows' figures.
struct HudShadows {
  std::array<CascadeDraws, 4> cascades{};  // drawn into each cascade this frame
  std::array<float, 4> splits{};           // far distance of each cascade, metres
  std::uint32_t cascade_count = 1;         // cascades in use: the first entries of the arrays
  std::uint32_t map_size = 0;              // texels per side of a cascade's map
  std::array<std::uint64_t, 4> redrawn{};
  std::array<std::uint64_t, 4> hits{};  // reuses allowed by the shadow cache
  float pcf = 0;                        // filter tap spacing, texels
  ShadowMode mode = ShadowMode::On;
  bool cache = false;

  bool operator==(const HudShadows&) const = default;
};

enum class CullSide : std::uint8_t { Gpu, Cpu };

// The cooked scene's instance figures.
struct HudInstances {
  std::array<std::uint32_t, 8> lods{};  // instances per level of detail, level 0 first
  std::uint32_t instances = 0;
  std::uint32_t visible = 0;
  std::uint32_t draws = 0;
  std::uint32_t tris = 0;
  CullSide cull = CullSide::Gpu;

  bool operator==(const HudInstances&) const = default;
};

// The characters' animation figures.
struct HudAnimation {
  Duration wall{0};  // the frame's animation work, start to finish
  Duration busy{0};  // its summed working time
  std::uint32_t near = 0;
  std::uint32_t mid = 0;
  std::uint32_t far = 0;
  std::uint32_t sampled = 0;

  bool operator==(const HudAnimation&) const = default;
};

// The streamed world's figures are its residency report (home cell as `origin`, the viewer's
// x and z as `x` and `y`).
using HudWorld = ResidencyReport;

// What the renderer hands the HUD each frame; it borrows everything for the call.
struct HudStats {
  std::optional<std::span<const PickerRow>> picker_rows{};  // while the picker is open
  std::optional<std::string_view> live_line{};
  std::optional<std::string_view> live_status{};
  std::string_view backend{};  // "vulkan"
  std::string_view adapter{};
  std::optional<HudShadows> shadows{};
  std::optional<HudAnimation> animation{};
  const HudWorld* world = nullptr;
  const qm_engine::FrameHistory& history;
  const PassTimings& timings;
  std::optional<HudInstances> instances{};
  std::string_view present_mode{};  // "Fifo", "Mailbox", ...
};

// The overlay's lines, top to bottom; none while the overlay is hidden (`shown` false).
std::vector<std::string> hud_lines(const HudStats& stats, bool shown);

// The picker's rows: up to 32 entries from min(max(count − 32, 0), max(cursor − 16, 0)), so
// the cursor stays in view with up to 16 rows above it.
std::vector<PickerRow> picker_rows(const SpacePicker& picker);

}  // namespace qm_render
