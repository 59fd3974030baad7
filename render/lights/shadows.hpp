#pragma once
// The sun's cascaded shadow maps on the GPU: the sampled depth array the lit shaders look up
// ("shadow cascades") and the cached static layers it is refreshed from ("static shadow
// cascades"), one view per layer of each for the shadow passes, the "shadows" uniform and
// the per-cascade "shadow frames" slots, the group-2 "shadows" layout and bind group, and the
// two culls of the shadow passes. The decisions live in `ShadowState` (shadows_cpu.hpp);
// `update` applies its answers to the device. One `ShadowMaps` lives as long as its scene, on
// the render thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/lights/shadows_cpu.hpp"
#include "render/scene/cull.hpp"
#include "render/shaders.hpp"

namespace qm_render::lights {

// What `ShadowMaps::create` makes for a map size and cascade count already clamped.
struct ShadowDescriptors {
  qm_gpu::TextureDescriptor sampled;  // "shadow cascades"
  qm_gpu::TextureDescriptor cached;   // "static shadow cascades"
  qm_gpu::TextureViewDescriptor array_view;
  qm_gpu::SamplerDescriptor sampler;
  qm_gpu::BufferDescriptor uniform;  // "shadows"
  qm_gpu::BufferDescriptor frames;   // "shadow frames"
  qm_gpu::BindGroupLayoutDescriptor layout;
};

class ShadowMaps {
 public:
  // Group 2 of the cooked programs: 0 the uniform, 1 the depth array, 2 the comparison
  // sampler, all for the fragment stage.
  static qm_gpu::BindGroupLayoutDescriptor layout_descriptor();
  static ShadowDescriptors descriptors(std::uint32_t map_size, std::uint64_t count);

  // Takes the settings through `clamp_shadow_settings` with the largest 2-D texture side of
  // `limits` (the device's unless a test lowers them). Fails only as creating a cull does,
  // with that cull's error; nothing is kept then.
  static std::expected<ShadowMaps, shaders::ShaderError> create(qm_gpu::Device& device,
                                                                const ShadowSettings& settings,
                                                                const qm_gpu::Limits& limits);
  static std::expected<ShadowMaps, shaders::ShaderError> create(qm_gpu::Device& device,
                                                                const ShadowSettings& settings) {
    return create(device, settings, device.limits());
  }

  // Once per frame before any shadow pass is recorded: fits the cascades, decides the
  // redraws, writes the redrawn cascades' frame slots (a run of neighbouring slots as one
  // write, the bytes between their view-projections as this object last wrote them) and the
  // uniform, unless its bytes are those written last, through `queue`.
  void update(qm_gpu::Queue& queue, const ShadowCamera& camera, const math::Vec3& sun,
              const math::DVec3& origin, const cascades::ShadowDirty& changes);
  // The debug keys: F7, and F5 / F6 (steps -1 and +1).
  void cycle_mode() { state_.cycle_mode(); }
  void nudge_pcf(std::int8_t step) { state_.nudge_pcf(step); }

  const ShadowState& state() const { return state_; }
  ShadowMode mode() const { return state_.mode(); }
  std::uint64_t count() const { return state_.count(); }
  std::uint32_t map_size() const { return state_.map_size(); }
  const std::array<std::uint8_t, 4>& redraw() const { return state_.redraw(); }
  std::uint32_t redraw_word() const { return state_.redraw_word(); }
  const std::optional<std::array<cascades::CascadeRecord, 4>>& last_fit() const {
    return state_.last_fit();
  }
  HudShadows hud_shadows() const { return state_.hud_shadows(); }
  SunShadowReport sun_shadow_report() const { return state_.sun_shadow_report(); }

  // Written by the casters pass.
  std::array<std::uint8_t, 4>& dynamic_drawn() { return state_.dynamic_drawn(); }
  void count_copies(std::uint64_t copies) { state_.count_copies(copies); }

  const qm_gpu::Texture& sampled() const { return sampled_; }
  const qm_gpu::Texture& cached() const { return cached_; }
  // Layer i alone, as the shadow passes' depth attachment.
  std::span<const qm_gpu::TextureView> sampled_layers() const { return sampled_layers_; }
  std::span<const qm_gpu::TextureView> cached_layers() const { return cached_layers_; }
  const qm_gpu::TextureView& array_view() const { return array_view_; }
  const qm_gpu::Sampler& sampler() const { return sampler_; }
  const qm_gpu::Buffer& uniform() const { return uniform_; }
  // Slot i (512 bytes at 512 × i) is cascade i's frame uniform.
  const qm_gpu::Buffer& frames() const { return frames_; }
  const qm_gpu::BindGroupLayout& layout() const { return layout_; }
  const qm_gpu::BindGroup& bind_group() const { return group_; }
  // The shadow culls of four views, view i for cascade i: the static casters drawn into the
  // cached layers, and the moving casters drawn over the sampled ones.
  scene::Cull& cascade_cull() { return cascade_cull_; }
  scene::Cull& casters_cull() { return casters_cull_; }
  const scene::Cull& cascade_cull() const { return cascade_cull_; }
  const scene::Cull& casters_cull() const { return casters_cull_; }

 private:
  ShadowMaps(const ShadowSettings& clamped, scene::Cull cascade_cull, scene::Cull casters_cull)
      : state_(clamped),
        cascade_cull_(std::move(cascade_cull)),
        casters_cull_(std::move(casters_cull)) {}

  ShadowState state_;
  qm_gpu::Texture sampled_, cached_;
  std::vector<qm_gpu::TextureView> sampled_layers_, cached_layers_;
  qm_gpu::TextureView array_view_;
  qm_gpu::Sampler sampler_;
  qm_gpu::Buffer uniform_, frames_;
  // What `update` last wrote: each write costs far more than its bytes, so the slots of a
  // run go out as one write and an unchanged uniform is not written again.
  std::array<std::byte, kShadowFramesBytes> frames_written_{};  // zero, as a new buffer is
  std::optional<ShadowUniform> uniform_written_{};
  qm_gpu::BindGroupLayout layout_;
  qm_gpu::BindGroup group_;
  scene::Cull cascade_cull_, casters_cull_;
};

}  // namespace qm_render::lights
