#include "render/lights/sky.hpp"

#include <cstring>
#include <span>

namespace qm_render::lights {

using namespace qm_gpu;

std::expected<Sky, shaders::ShaderError> Sky::create(Device& device,
                                                     const pipelines::FrameFormat& format) {
  Sky sky;
  sky.format_ = format;
  sky.layout_ = device.create_bind_group_layout(
      {.label = "sky",
       .entries = {{0, ShaderStage::Vertex | ShaderStage::Fragment,
                    BufferBindingLayout{.type = BufferBindingType::Uniform}}}});
  auto built = pipelines::sky(device, "sky", sky.layout_, format);
  if (!built) return std::unexpected(std::move(built.error()));
  sky.pipelines_ = std::move(*built);
  sky.uniform_ = device.create_buffer({.label = "sky",
                                       .size = sizeof(SkyUniform),
                                       .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  sky.group_ = device.create_bind_group(
      {.label = "sky", .layout = sky.layout_, .entries = {{0, BufferBinding{sky.uniform_}}}});
  // Written once, here: the field never changes.
  const auto stars = star_field();
  sky.stars_ = device.create_buffer({.label = "stars",
                                     .size = sizeof stars,
                                     .usage = BufferUsage::Vertex,
                                     .mapped_at_creation = true});
  const std::span<std::byte> bytes = sky.stars_.mapped_range(0, sizeof stars);
  std::memcpy(bytes.data(), stars.data(), bytes.size());
  sky.stars_.unmap();
  return sky;
}

void Sky::write_uniform(Queue& queue, const ViewFrame& view, const lighting::DaySample& day,
                        bool airless, double clock) const {
  const SkyUniform uniform = pack_sky(view, day, airless, clock);
  queue.write_buffer(uniform_, 0, std::as_bytes(std::span(&uniform, 1)));
}

}  // namespace qm_render::lights
