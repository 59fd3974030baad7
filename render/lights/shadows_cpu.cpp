/*
 * Holds the CPU side of the sun's cascaded shadows: settings clamping, uniform packing, CPU forms
 * of the cascade choice and distance fade, and `ShadowState`, which carries the cascade cache and
 * the redraw decisions across frames. Each `step` rebuilds the view slices only when the viewport
 * changes, snaps the sun direction, fits the cascades, updates the cache to find the redraws and
 * packs the uniform. The debug keys change the mode and the filter width between steps. The
 * constructor's asserts require settings that have already passed through `clamp_shadow_settings`.
 */
#include "render/lights/shadows_cpu.hpp"

#include <algorithm>
#include <limits>

#include "base/assert.hpp"
#include "base/log.hpp"

namespace qm_render::lights {

namespace {

constexpr const char* kShadowsTarget = "qm_render::shadows";

}  // namespace

ShadowSettings clamp_shadow_settings(const ShadowSettings& settings,
                                     std::uint32_t max_texture_side) {
  ShadowSettings out = settings;
  // Out-of-range counts are clamped with a warning instead of being rejected; for example, 0
  // becomes 1.
  out.cascades = std::clamp<std::uint64_t>(settings.cascades, 1, kMaxCascades);
  if (out.cascades != settings.cascades) {
    QM_WARN(kShadowsTarget, fmt::format("the shadow cascade count {} is not 1 to {}; using {}",
                                        settings.cascades, kMaxCascades, out.cascades));
  }
  // A reported limit of 0 is raised to 1 so that the clamp's lower bound never exceeds its upper
  // one.
  const std::uint64_t largest = std::max<std::uint32_t>(max_texture_side, 1);
  out.shadow_size = std::clamp<std::uint64_t>(settings.shadow_size, 1, largest);
  if (out.shadow_size != settings.shadow_size) {
    QM_WARN(kShadowsTarget, fmt::format("the shadow map size {} is not 1 to {}; using {}",
                                        settings.shadow_size, largest, out.shadow_size));
  }
  return out;
}

ShadowUniform pack_shadow_uniform(const std::array<cascades::CascadeRecord, 4>& records,
                                  const std::array<float, 4>& splits, std::uint64_t count,
                                  std::uint32_t map_size, float pcf_texels, ShadowMode mode) {
  QM_ASSERT(count >= 1 && count <= kMaxCascades && map_size >= 1,
            "shadow uniform of {} cascades of {} texels", count, map_size);
  ShadowUniform u;
  for (std::size_t i = 0; i < kMaxCascades; ++i) {
    u.matrices[i] = records[i].view_proj;
    // Unused cascades get a split of -1, so `shadow_cascade`'s depth <= split test fails for them
    // at any non-negative depth.
    u.splits[i] = i < count ? splits[i] : -1.0F;
    u.texels[i] = records[i].texel;
  }
  // `settings` holds the filter width, the mode as a number, the depth where the fade begins
  // (`kFadeStart` times the last used split) and one texel in texture units.
  u.settings = {pcf_texels, static_cast<float>(static_cast<std::uint8_t>(mode)),
                kFadeStart * splits[count - 1], 1.0F / static_cast<float>(map_size)};
  return u;
}

std::optional<std::size_t> shadow_cascade(const ShadowUniform& uniform, float depth) {
  // A mode value of 2 or more is treated as having no cascade, so `sun_share` returns full light.
  if (uniform.settings[1] >= 2.0F) return std::nullopt;
  for (std::size_t c = 0; c < kMaxCascades; ++c) {
    // The first cascade whose split reaches the depth wins; past the last used split there is
    // none.
    if (depth <= uniform.splits[c]) return c;
  }
  return std::nullopt;
}

float shadow_fade(const ShadowUniform& uniform, float depth) {
  const float reach = std::ranges::max(uniform.splits);
  const float start = uniform.settings[2];
  // Splits that all lie at or below 0 leave no fade range; 0 / 0 would poison the share.
  if (reach <= start) return 0.0F;
  // For example, a start of 80, a reach of 100 and a depth of 90 give 0.5.
  return std::clamp((depth - start) / (reach - start), 0.0F, 1.0F);
}

float sun_share(const ShadowUniform& uniform, float depth, float lit) {
  if (!shadow_cascade(uniform, depth)) return 1.0F;
  const float fade = shadow_fade(uniform, depth);
  // The shadowed value blends toward fully lit as the fade grows: a fade of 0 keeps `lit`, and a
  // fade of 1 gives 1.
  return lit * (1.0F - fade) + fade;
}

// ---------------------------------------------------------------------------------------------
// ShadowState

ShadowState::ShadowState(const ShadowSettings& settings)
    : splits_(settings.cascade_splits),
      count_(settings.cascades),
      map_size_(static_cast<std::uint32_t>(settings.shadow_size)),
      mode_(settings.shadows),
      static_cache_(settings.shadow_cache) {
  QM_ASSERT(settings.cascades >= 1 && settings.cascades <= kMaxCascades,
            "a shadow cascade count of {}: clamp the settings first", settings.cascades);
  QM_ASSERT(settings.shadow_size >= 1 &&
                settings.shadow_size <= std::numeric_limits<std::uint32_t>::max(),
            "a shadow map size of {}: clamp the settings first", settings.shadow_size);
}

ShadowStep ShadowState::step(const ShadowCamera& camera, const math::Vec3& sun,
                             const math::DVec3& origin, const cascades::ShadowDirty& changes) {
  // The slices depend on the viewport alone: the field of view and near distance are the
  // scene's constants.
  if (slices_viewport_ != camera.viewport) {
    // The height is raised to at least 1, so a zero-height viewport causes no division by zero.
    const float aspect = static_cast<float>(camera.viewport[0]) /
                         static_cast<float>(std::max<std::uint32_t>(camera.viewport[1], 1));
    slices_ = cascades::slice_spheres(camera.fov_y, aspect, camera.near, splits_, map_size_);
    slices_viewport_ = camera.viewport;
  }

  // The sun the cascades are fitted to moves in steps of about 0.3°, so that a slow day does
  // not redraw every frame.
  if (static_sun_) {
    const math::Vec3& s = *static_sun_;
    const double cosine = static_cast<double>(s[0]) * sun[0] + static_cast<double>(s[1]) * sun[1] +
                          static_cast<double>(s[2]) * sun[2];
    // The negated test also re-snaps on a NaN cosine; otherwise the snapped sun only moves once
    // the live sun leaves the threshold cone.
    if (!(cosine >= kStaticSunCosine)) static_sun_ = sun;
  } else {
    static_sun_ = sun;
  }

  // The fit uses the snapped sun, not the live one, so the cascade frames change only when the
  // snap does.
  const cascades::CascadeFit fit =
      cascades::fit(cache_, *static_sun_, count_, slices_, camera.position, camera.forward, origin,
                    changes, static_cache_);

  ShadowStep out;
  if (mode_ == ShadowMode::Off) {
    // Mode off clears every cache entry's valid mark, reports no redraws and writes no slots.
    for (cascades::CascadeCacheEntry& entry : cache_.entries) entry.valid = 0;
    redraw_ = {};
  } else {
    redraw_ = cache_.update(fit.records, count_, fit.suns, fit.views, changes, static_cache_);
    for (std::size_t i = 0; i < kMaxCascades; ++i) {
      if (redraw_[i] == 0) continue;
      // Writes come in ascending cascade order, one slot of `kShadowFrameSlotBytes` per cascade,
      // which lets `update` merge neighbouring slots.
      out.slot_writes[out.slot_write_count++] = {kShadowFrameSlotBytes * i,
                                                 fit.records[i].view_proj};
    }
  }
  out.redraw = redraw_;
  // The uniform is packed in every mode, off included, so its mode value is always current.
  out.uniform = pack_shadow_uniform(fit.records, splits_, count_, map_size_, pcf_texels_, mode_);
  last_fit_ = fit.records;
  return out;
}

void ShadowState::cycle_mode() {
  mode_ = next(mode_);
  QM_INFO(kShadowsTarget, "shadows", {"view", text(mode_)});
}

void ShadowState::nudge_pcf(std::int8_t step) {
  // The width stays within 0 to `kPcfMax`; for example, a step of -1 from 0 stays at 0.
  pcf_texels_ = std::clamp(pcf_texels_ + kPcfStep * static_cast<float>(step), 0.0F, kPcfMax);
  QM_INFO(kShadowsTarget, "shadows", {"pcf_texels", pcf_texels_});
}

std::uint32_t ShadowState::redraw_word() const {
  std::uint32_t word = 0;
  // Cascade i's redraw byte fills bits 8i to 8i + 7; for example, redraws {1, 0, 1, 0} give
  // 0x00010001.
  for (std::size_t i = 0; i < kMaxCascades; ++i) word |= std::uint32_t{redraw_[i]} << (8 * i);
  return word;
}

HudShadows ShadowState::hud_shadows() const {
  return {.splits = splits_,
          .cascade_count = static_cast<std::uint32_t>(count_),
          .map_size = map_size_,
          .redrawn = cache_.redraws,
          .hits = cache_.reuses,
          .pcf = pcf_texels_,
          .mode = mode_,
          .cache = static_cache_};
}

SunShadowReport ShadowState::sun_shadow_report() const {
  SunShadowReport report{.view = mode_, .cached = static_cache_, .copies = copies_};
  for (std::size_t i = 0; i < kMaxCascades; ++i) {
    report.cascades[i].redraws = cache_.redraws[i];
    report.cascades[i].hits = cache_.reuses[i];
  }
  return report;
}

}  // namespace qm_render::lights
