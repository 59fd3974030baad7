/*
 * Supplies the TAA pass's per-frame sub-pixel jitter, packs its 160-byte uniform and builds its
 * GPU layout, pipeline, uniform buffer and sampler. jitter takes points from the Halton (2, 3)
 * sequence through radical_inverse. uniform replaces sizes and exposures the shader could not
 * divide by. resources needs a device and the shader tables, and returns an error only when
 * building the pipeline fails.
 */
#include "render/taa.hpp"

#include <algorithm>
#include <cmath>

#include "render/pipelines.hpp"

namespace qm_render::taa {

using namespace qm_gpu;

// Mirrors the base-b digits of i across the radix point. For example, i = 6 in base 2 is 110,
// which becomes 0.011, or 0.375. An i of 0 returns 0.
double radical_inverse(std::uint64_t i, std::uint32_t base) {
  double result = 0.0;
  double scale = 1.0 / base;
  while (i > 0) {
    result += static_cast<double>(i % base) * scale;
    i /= base;
    scale /= base;
  }
  return result;
}

std::array<float, 2> jitter(std::uint64_t frame_number, bool render_differs) {
  // A smaller render size spreads its samples over more window pixels: twice the sequence.
  const std::uint64_t length = render_differs ? 16 : 8;
  // Index 0 is skipped because it would give the corner point (-0.5, -0.5). With a length of 8,
  // frame 8 maps to index 1, which gives (0.5 - 0.5, 1/3 - 0.5) = (0, -1/6).
  const std::uint64_t i = frame_number % length + 1;
  return {static_cast<float>(radical_inverse(i, 2) - 0.5),
          static_cast<float>(radical_inverse(i, 3) - 0.5)};
}

TaaUniform uniform(const TaaView& view, std::array<float, 2> jitter,
                   std::array<std::uint32_t, 2> render, std::array<std::uint32_t, 2> window,
                   float exposure, bool history_valid) {
  auto side = [](std::uint32_t n) { return static_cast<float>(std::max(n, 1u)); };
  // The pass divides by the exposure when it expands its result: 0 or a non-number would make
  // the current colour NaN too, and the history would stay NaN for good.
  const float usable_exposure = std::isfinite(exposure) && exposure > 0.0f ? exposure : 1.0f;
  // The history flag is 1 only when the caller's history is valid and the view also lines up.
  // After a cut the pass gets 0 even if the history itself is valid.
  return {.inverse = view.inverse,
          .previous = view.previous,
          .jitter = {jitter[0], jitter[1], side(render[0]), side(render[1])},
          .output = {side(window[0]), side(window[1]), usable_exposure,
                     history_valid && view.lines_up ? 1.0f : 0.0f}};
}

std::expected<Resources, shaders::ShaderError> resources(Device& device,
                                                         const shaders::ShaderTables& tables) {
  const ShaderStages fragment = ShaderStage::Fragment;
  Resources r;
  // The shader's bind group uses this layout. Slots 0 to 3 are textures, with slot 1 a depth
  // texture, slot 4 is the uniform buffer and slot 5 is the sampler.
  r.layout = device.create_bind_group_layout(
      {.label = "taa",
       .entries = {{0, fragment, TextureBindingLayout{}},
                   {1, fragment, TextureBindingLayout{.sample_type = TextureSampleType::Depth}},
                   {2, fragment, TextureBindingLayout{}},
                   {3, fragment, TextureBindingLayout{}},
                   {4, fragment, BufferBindingLayout{.type = BufferBindingType::Uniform}},
                   {5, fragment, SamplerBindingLayout{}}}});
  auto pipeline = pipelines::taa(device, "taa", r.layout, tables);
  // A shader error is returned as it is, before the buffer and sampler are made.
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  r.pipeline = *pipeline;
  // The size comes from TaaUniform, which the static_assert fixes at 160 bytes. CopyDst lets each
  // frame's values be written into the buffer.
  r.uniform = device.create_buffer({.label = "taa",
                                    .size = sizeof(TaaUniform),
                                    .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  r.sampler = device.create_sampler({.label = "taa",
                                     .mag_filter = FilterMode::Linear,
                                     .min_filter = FilterMode::Linear,
                                     .mipmap_filter = FilterMode::Nearest,
                                     .lod_min_clamp = 0.0f,
                                     .lod_max_clamp = 32.0f});
  return r;
}

}  // namespace qm_render::taa
