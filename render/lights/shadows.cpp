/*
 * Builds the GPU objects of the sun's cascaded shadow maps and pushes each frame's shadow state to
 * them. `descriptors` describes every object from a size and count that are already clamped.
 * `create` turns those descriptors into the textures, per-layer views, sampler, buffers and bind
 * group. `update` applies the answers of `ShadowState::step` through the queue, keeping a CPU copy
 * of the frames buffer and of the last uniform so that it can merge neighbouring slot writes and
 * skip an unchanged uniform.
 */
#include "render/lights/shadows.hpp"

#include <cstring>
#include <utility>

namespace qm_render::lights {

using namespace qm_gpu;

namespace {

// One square `Depth32Float` array with one layer per cascade; the count is narrowed to 32 bits,
// which a count clamped to `kMaxCascades` fits.
TextureDescriptor depth_array(const char* label, std::uint32_t side, std::uint64_t count,
                              TextureUsages usage) {
  return {.label = label,
          .size = {side, side, static_cast<std::uint32_t>(count)},
          .format = TextureFormat::Depth32Float,
          .usage = usage};
}

}  // namespace

BindGroupLayoutDescriptor ShadowMaps::layout_descriptor() {
  // These binding indices must match the entries of the bind group that `create` builds.
  return {
      .label = "shadows",
      .entries = {
          {0, ShaderStage::Fragment, BufferBindingLayout{.type = BufferBindingType::Uniform}},
          {1, ShaderStage::Fragment,
           TextureBindingLayout{.sample_type = TextureSampleType::Depth,
                                .view_dimension = TextureViewDimension::D2Array,
                                .multisampled = false}},
          {2, ShaderStage::Fragment, SamplerBindingLayout{.type = SamplerBindingType::Comparison}},
      }};
}

ShadowDescriptors ShadowMaps::descriptors(std::uint32_t map_size, std::uint64_t count) {
  // Both buffers are uniforms that the queue writes into, which is why they carry `CopyDst`.
  const BufferUsages uniform = BufferUsage::Uniform | BufferUsage::CopyDst;
  return {
      // Sampled by the lit shaders; refreshed by copies of the cached layers, then drawn over
      // by the moving casters.
      .sampled = depth_array(
          "shadow cascades", map_size, count,
          TextureUsage::RenderAttachment | TextureUsage::TextureBinding | TextureUsage::CopyDst),
      .cached = depth_array("static shadow cascades", map_size, count,
                            TextureUsage::RenderAttachment | TextureUsage::CopySrc),
      .array_view = {.label = "shadow cascades", .dimension = TextureViewDimension::D2Array},
      // Linear filtering makes each of the lookup's nine taps a 2 × 2 percentage-closer filter
      // where the device can filter depth.
      .sampler = {.label = "shadow",
                  .address_mode_u = AddressMode::ClampToEdge,
                  .address_mode_v = AddressMode::ClampToEdge,
                  .address_mode_w = AddressMode::ClampToEdge,
                  .mag_filter = FilterMode::Linear,
                  .min_filter = FilterMode::Linear,
                  .mipmap_filter = FilterMode::Nearest,
                  .lod_min_clamp = 0.0F,
                  .lod_max_clamp = 32.0F,
                  .compare = CompareFunction::GreaterEqual},
      .uniform = {.label = "shadows", .size = sizeof(ShadowUniform), .usage = uniform},
      .frames = {.label = "shadow frames", .size = kShadowFramesBytes, .usage = uniform},
      .layout = layout_descriptor(),
  };
}

std::expected<ShadowMaps, shaders::ShaderError> ShadowMaps::create(Device& device,
                                                                   const ShadowSettings& settings,
                                                                   const Limits& limits) {
  // Clamping first means that the state, the textures and the per-layer views below all agree on
  // one count and one size.
  const ShadowSettings clamped = clamp_shadow_settings(settings, limits.max_texture_dimension_2d);
  // The culls first: they are what can fail, and then nothing else has been made.
  auto cascade_cull = scene::Cull::create(device, true, kMaxCascades);
  if (!cascade_cull) return std::unexpected(std::move(cascade_cull.error()));
  auto casters_cull = scene::Cull::create(device, true, kMaxCascades);
  if (!casters_cull) return std::unexpected(std::move(casters_cull.error()));
  // The GPU objects are filled in after construction because they need `map_size()` and `count()`
  // from the built state.
  ShadowMaps m(clamped, std::move(*cascade_cull), std::move(*casters_cull));
  const ShadowDescriptors d = descriptors(m.map_size(), m.count());

  m.sampled_ = device.create_texture(d.sampled);
  m.cached_ = device.create_texture(d.cached);
  // One single-layer 2-D view per layer of each texture, so each cascade can be a render
  // attachment on its own; the array view below spans every layer for sampling.
  for (std::uint32_t layer = 0; layer < m.count(); ++layer) {
    const TextureViewDescriptor one{
        .dimension = TextureViewDimension::D2, .base_array_layer = layer, .array_layer_count = 1};
    m.sampled_layers_.push_back(m.sampled_.create_view(one));
    m.cached_layers_.push_back(m.cached_.create_view(one));
  }
  m.array_view_ = m.sampled_.create_view(d.array_view);
  m.sampler_ = device.create_sampler(d.sampler);
  m.uniform_ = device.create_buffer(d.uniform);
  m.frames_ = device.create_buffer(d.frames);
  m.layout_ = device.create_bind_group_layout(d.layout);
  // Binding 0 is the uniform buffer; the frames buffer is not part of this group.
  m.group_ = device.create_bind_group(
      {.label = "shadows",
       .layout = m.layout_,
       .entries = {{0, BufferBinding{m.uniform_}}, {1, m.array_view_}, {2, m.sampler_}}});
  return m;
}

void ShadowMaps::update(Queue& queue, const ShadowCamera& camera, const math::Vec3& sun,
                        const math::DVec3& origin, const cascades::ShadowDirty& changes) {
  // `step` returns slot writes only for redrawn cascades, in ascending cascade order, which the
  // run merge below relies on.
  const ShadowStep step = state_.step(camera, sun, origin, changes);
  const std::span<const FrameSlotWrite> slots = step.slots();
  constexpr std::uint64_t kMatrixBytes = sizeof(math::Mat4);
  for (std::size_t i = 0; i < slots.size();) {
    // Slots come by cascade: a run of neighbouring ones is one write.
    std::size_t end = i + 1;
    // A slot joins the run while it lies exactly one slot past the previous one; for example,
    // redraws of cascades 0, 1 and 3 give one run of 0 and 1 and another of 3.
    while (end < slots.size() && slots[end].offset == slots[end - 1].offset + kShadowFrameSlotBytes)
      ++end;
    // The matrices go into the CPU copy first, so that the bytes between them in a run are those
    // this object last wrote.
    for (std::size_t j = i; j < end; ++j) {
      std::memcpy(frames_written_.data() + slots[j].offset, slots[j].view_proj.data(),
                  kMatrixBytes);
    }
    const std::uint64_t first = slots[i].offset;
    // A run spans from its first slot's offset to the end of its last matrix: for two slots, that
    // is one slot size plus one matrix.
    const std::uint64_t bytes = slots[end - 1].offset + kMatrixBytes - first;
    queue.write_buffer(frames_, first, std::span(frames_written_).subspan(first, bytes));
    i = end;
  }
  const auto uniform = std::as_bytes(std::span(&step.uniform, 1));
  // The whole `ShadowUniform` is compared bytewise with the copy written last; the first call
  // always writes because nothing is stored yet.
  if (!uniform_written_ || std::memcmp(&*uniform_written_, uniform.data(), uniform.size()) != 0) {
    queue.write_buffer(uniform_, 0, uniform);
    uniform_written_ = step.uniform;
  }
}

}  // namespace qm_render::lights
