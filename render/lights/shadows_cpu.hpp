#pragma once
// The sun shadows' state and decisions without a device: the settings clamp, the uniform the
// lit shaders read, and `ShadowState`, whose `step` takes one frame's camera, sun and static
// changes and answers with the redraw flags, the frame-slot writes and the uniform.
// `ShadowMaps` (shadows.hpp) owns one and only applies its answers to the GPU.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "render/cascades.hpp"
#include "render/math.hpp"
#include "render/modes.hpp"
#include "render/overlay/hud.hpp"
#include "render/records.hpp"
#include "render/seams/scene.hpp"
#include "render/settings.hpp"

namespace qm_render::lights {

inline constexpr std::size_t kMaxCascades = 4;
// Each cascade's window of "shadow frames": the scene frame uniform's layout, of which only
// the first 64 bytes (the view-projection) are written.
inline constexpr std::uint64_t kShadowFrameSlotBytes = 512;
inline constexpr std::uint64_t kShadowFramesBytes = kShadowFrameSlotBytes * kMaxCascades;
// The static sun stays until the sun has turned by more than 0.3° (this is cos 0.3°).
inline constexpr double kStaticSunCosine = 0.9999863;
// Share of the last cascade's reach after which shadows fade out.
inline constexpr float kFadeStart = 0.9F;
inline constexpr float kPcfStep = 0.25F;
inline constexpr float kPcfMax = 4.0F;

// `settings` with a cascade count outside 1 to 4 taken as the nearer of 1 and 4, and a map
// size outside 1 to `max_texture_side` as the nearer bound; one WARN per field changed.
ShadowSettings clamp_shadow_settings(const ShadowSettings& settings,
                                     std::uint32_t max_texture_side);

// The uniform of a fit. `count` is 1 to 4.
ShadowUniform pack_shadow_uniform(const std::array<cascades::CascadeRecord, 4>& records,
                                  const std::array<float, 4>& splits, std::uint64_t count,
                                  std::uint32_t map_size, float pcf_texels, ShadowMode mode);

// What the lit shaders' lookup makes of a receiver at view depth `depth` whose filtered
// comparison gave `lit` (0 shadowed to 1 lit): the share of sunlight it receives.
// The cascade the lookup reads: the first whose split the depth does not pass; none past the
// last cascade in use or in mode off (the receiver is then fully lit).
std::optional<std::size_t> shadow_cascade(const ShadowUniform& uniform, float depth);
// How far toward lit the last tenth of the reach fades a receiver (0 to 1); 0 when the reach
// does not lie beyond the fade start.
float shadow_fade(const ShadowUniform& uniform, float depth);
float sun_share(const ShadowUniform& uniform, float depth, float lit);

// One frame's view of the camera as the shadows fit it. Position and forward are relative to
// the scene origin; the viewport's height counts as at least 1 for the aspect.
struct ShadowCamera {
  math::Vec3 position{};
  math::Vec3 forward{0, 0, -1};  // unit
  std::array<std::uint32_t, 2> viewport{1, 1};
  float fov_y = 0.6981317F;  // radians
  float near = 0.1F;         // metres
};

// A write of one cascade's view-projection into its "shadow frames" slot.
struct FrameSlotWrite {
  std::uint64_t offset = 0;  // kShadowFrameSlotBytes × cascade
  math::Mat4 view_proj{};

  bool operator==(const FrameSlotWrite&) const = default;
};

// One update's answer.
struct ShadowStep {
  std::array<std::uint8_t, 4> redraw{};  // byte i: cascade i's static layer is redrawn
  std::array<FrameSlotWrite, 4> slot_writes{};
  std::size_t slot_write_count = 0;  // the first entries of `slot_writes`, by cascade
  ShadowUniform uniform{};

  std::span<const FrameSlotWrite> slots() const { return {slot_writes.data(), slot_write_count}; }
};

// The sun shadows' state. Render thread only.
class ShadowState {
 public:
  // `settings` must hold a count of 1 to 4 and a map size of at least 1: pass them through
  // `clamp_shadow_settings` first.
  explicit ShadowState(const ShadowSettings& settings);

  // Slices, static sun, fit, redraw decision and uniform of one frame; `sun` is unit and
  // points toward the sun, `origin` is the scene origin in world coordinates.
  ShadowStep step(const ShadowCamera& camera, const math::Vec3& sun, const math::DVec3& origin,
                  const cascades::ShadowDirty& changes);

  // on -> cascades -> off -> on, logged as "shadows" with `view`.
  void cycle_mode();
  // The PCF spacing moves by a quarter texel per step, within 0 to 4; logged as "shadows"
  // with `pcf_texels`.
  void nudge_pcf(std::int8_t step);

  ShadowMode mode() const { return mode_; }
  std::uint64_t count() const { return count_; }
  std::uint32_t map_size() const { return map_size_; }
  const std::array<float, 4>& splits() const { return splits_; }
  bool static_cache() const { return static_cache_; }
  float pcf_texels() const { return pcf_texels_; }

  // This frame's redraw flags; byte i for cascade i, and the four as one little-endian word.
  const std::array<std::uint8_t, 4>& redraw() const { return redraw_; }
  std::uint32_t redraw_word() const;
  // The records of the latest update; none before the first.
  const std::optional<std::array<cascades::CascadeRecord, 4>>& last_fit() const {
    return last_fit_;
  }
  const std::optional<math::Vec3>& static_sun() const { return static_sun_; }
  const cascades::CascadeCache& cache() const { return cache_; }

  // Written by the casters pass: which cascades had moving casters drawn, and layer copies.
  std::array<std::uint8_t, 4>& dynamic_drawn() { return dynamic_drawn_; }
  const std::array<std::uint8_t, 4>& dynamic_drawn() const { return dynamic_drawn_; }
  void count_copies(std::uint64_t copies) { copies_ += copies; }
  std::uint64_t copies() const { return copies_; }

  // The shadow-map figures of the debug overlay and the end-of-run report; the per-cascade
  // draw and caster figures are the shadow passes' to fill.
  HudShadows hud_shadows() const;
  SunShadowReport sun_shadow_report() const;

 private:
  std::array<float, 4> splits_{};
  std::uint64_t count_ = 1;
  std::uint32_t map_size_ = 1;
  ShadowMode mode_ = ShadowMode::On;
  bool static_cache_ = true;
  float pcf_texels_ = 1.0F;

  std::optional<std::array<cascades::CascadeRecord, 4>> last_fit_{};
  std::optional<std::array<std::uint32_t, 2>> slices_viewport_{};  // the slices' viewport
  cascades::SliceSpheres slices_{};
  std::optional<math::Vec3> static_sun_{};
  cascades::CascadeCache cache_{};
  std::array<std::uint8_t, 4> redraw_{};
  std::array<std::uint8_t, 4> dynamic_drawn_{};
  std::uint64_t copies_ = 0;
};

}  // namespace qm_render::lights
