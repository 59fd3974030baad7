#include "render/particles/particles.hpp"

#include <cstring>
#include <span>
#include <type_traits>

#include "base/assert.hpp"
#include "render/lights/lighting.hpp"

namespace qm_render::particles {

using namespace qm_gpu;

// The handed records are compared as bytes: every byte of one is a field.
static_assert(std::is_trivially_copyable_v<AmbientSource>);
static_assert(sizeof(AmbientSource) ==
              sizeof(AmbientSource::record) + 3 * sizeof(std::uint32_t) + 3 * sizeof(float));

BindGroupLayoutDescriptor Particles::layout_descriptor(std::uint32_t samples) {
  return {.label = "particles",
          .entries = {{0, ShaderStage::Vertex | ShaderStage::Fragment,
                       BufferBindingLayout{.type = BufferBindingType::Uniform}},
                      {1, ShaderStage::Fragment,
                       TextureBindingLayout{.sample_type = TextureSampleType::Depth,
                                            .view_dimension = TextureViewDimension::D2,
                                            .multisampled = samples > 1}}}};
}

std::expected<Particles, shaders::ShaderError> Particles::create(
    Device& device, SamplePair samples, std::uint8_t level, const BindGroupLayout& lights,
    const shaders::ShaderTables& tables) {
  Particles p;
  p.samples_ = samples.samples;
  p.motion_ = samples.taa;
  p.level_ = level;
  p.layout_ = device.create_bind_group_layout(layout_descriptor(samples.samples));
  auto built =
      pipelines::particles(device, pipelines::particles_program(samples.samples), p.layout_, lights,
                           {.sample_count = samples.samples, .motion = samples.taa}, tables);
  if (!built) return std::unexpected(std::move(built.error()));
  p.pipelines_ = std::move(*built);
  p.uniform_ = device.create_buffer(
      {.label = "particles",
       .size = sizeof(ParticleUniform),
       // A copy source, so that what prepare wrote can be read back.
       .usage = BufferUsage::Uniform | BufferUsage::CopyDst | BufferUsage::CopySrc});
  // Written once, here: every motion is computed from these records and the uniform.
  const std::vector<ParticleInstance> records = instances();
  const std::span<const std::byte> bytes = std::as_bytes(std::span(records));
  p.instances_ = device.create_buffer({.label = "particles",
                                       .size = bytes.size(),
                                       .usage = BufferUsage::Vertex,
                                       .mapped_at_creation = true});
  std::memcpy(p.instances_.mapped_range(0, bytes.size()).data(), bytes.data(), bytes.size());
  p.instances_.unmap();
  return p;
}

void Particles::bind_targets(Device& device, const HdrTargets& targets) {
  if (generation_ == targets.generation() && group_) return;
  group_ = device.create_bind_group(
      {.label = "particles",
       .layout = layout_,
       .entries = {{0, BufferBinding{uniform_}}, {1, targets.depth_view()}}});
  generation_ = targets.generation();
}

void Particles::write_uniform(Queue& queue, const ParticleUniform& uniform) {
  slots_staged_ = false;
  last_uniform_ = uniform;
  queue.write_buffer(uniform_, 0, std::as_bytes(std::span(&*last_uniform_, 1)));
}

void Particles::write_changes(Queue& queue, const ParticleUniform& uniform) {
  write_rows(queue, uniform, sizeof(ParticleUniform));
  slots_staged_ = false;
}

void Particles::write_rows(Queue& queue, const ParticleUniform& uniform, std::size_t bytes) {
  if (!last_uniform_) {
    write_uniform(queue, uniform);
    return;
  }
  write_span(queue, uniform, changed_rows(*last_uniform_, uniform, bytes));
}

void Particles::write_span(Queue& queue, const ParticleUniform& uniform,
                           std::pair<std::size_t, std::size_t> span) {
  const auto [offset, size] = span;
  if (size == 0) return;
  auto* kept = reinterpret_cast<std::byte*>(&*last_uniform_);
  std::memcpy(kept + offset, reinterpret_cast<const std::byte*>(&uniform) + offset, size);
  queue.write_buffer(uniform_, offset, std::span<const std::byte>(kept + offset, size));
}

void Particles::prepare(Device& device, Queue& queue, const PostStack& post,
                        const ParticleFrame& frame, World& world) {
  const auto& targets = post.targets();
  QM_ASSERT(targets.has_value(), "the frame is sized (PostStack::resize) before the particles");
  // 1. The bind group follows the targets.
  bind_targets(device, *targets);

  // 2. This frame's sources, in identity order: sorted again only when the world hands over
  // other records than last frame, which most frames it does not.
  world.roofs_with_residency(handed_);
  const bool same = handed_.size() == kept_.size() &&
                    (handed_.empty() || std::memcmp(handed_.data(), kept_.data(),
                                                    handed_.size() * sizeof(AmbientSource)) == 0);
  if (!same) {
    order_.sort(handed_, sources_);
    handed_.swap(kept_);
  }

  // 3 to 5. The simulation.
  const CameraView& view = frame.view;
  // The viewer's world position: the scene origin (the streamed world's home corner) plus the
  // view's target.
  const std::array<double, 3> origin = world_frame::read(view).home_corner;
  const math::DVec3 viewer_world{origin[0] + view.target[0], origin[1] + view.target[1],
                                 origin[2] + view.target[2]};
  const lighting::LightingInput& input = frame.lighting.input;
  // The schedule, the night factor and the key light, again only when the time of day moved.
  const auto day_key =
      std::tuple{frame.hour, frame.daylight, input.day_length, input.fixed_palette, input.sky};
  if (day_key_ != day_key) {
    day_ = day_terms(input, frame.hour, frame.daylight);
    day_key_ = day_key;
  }
  const std::uint64_t picks = ambient_.picks();
  const AmbientFrame simulated = ambient_.update(ambient_input(
      {.viewer_world = {viewer_world[0], viewer_world[2]},
       .viewer = view.target,
       .clock = frame.lighting.clock,
       .day = day_,
       .lighting = input,
       .level = level_,
       .unit_word = world.is_blocked(unit_of(viewer_world[0]), unit_of(viewer_world[2])),
       .roof_byte = world.roof_byte()},
      sources_));

  // 6, 7. The uniform: the view terms again only when the camera, the size, the jitter, the
  // viewer or the key light moved; only the changed rows are written.
  const UniformInput packing{.view = view,
                             .width = frame.render_size.width,
                             .height = frame.render_size.height,
                             .jitter = frame.jitter,
                             .clock = frame.lighting.clock,
                             .viewer_world = viewer_world,
                             .key_light = day_.key_light,
                             .frame = simulated};
  const ViewTermsKey key = view_terms_key(packing);
  const bool view_moved = view_key_ != key;
  if (view_moved) {
    pack_view_terms(packing, staged_);
    view_key_ = key;
  }
  // The slots follow only the picks and the sources: while both stand, so do the slots that
  // this pass wrote last, and the rows before them are all that can have changed; while the
  // view terms stand too, only the rows the frame's head fills can have.
  if (slots_staged_ && same && ambient_.picks() == picks) {
    pack_frame_head(packing, staged_);
    if (view_moved) {
      write_rows(queue, staged_, kSlotsOffset);
    } else {
      write_span(queue, staged_, changed_rows_among(*last_uniform_, staged_, kFrameHeadRows));
    }
  } else {
    pack_frame_terms(packing, staged_);
    write_rows(queue, staged_, sizeof(ParticleUniform));
  }
  slots_staged_ = true;
}

std::uint32_t Particles::record(RenderPassEncoder& pass, const BindGroup& lights) const {
  if (!group_) return 0;
  pass.set_bind_group(0, group_);
  pass.set_bind_group(3, lights);
  pass.set_vertex_buffer(0, instances_);
  const std::array<const RenderPipeline*, 4> by_kind{&pipelines_.drift, &pipelines_.plume,
                                                     &pipelines_.sparks, &pipelines_.moths};
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    pass.set_pipeline(*by_kind[k]);
    pass.draw(4, kKinds[k].count, 0, kKinds[k].first);
  }
  return static_cast<std::uint32_t>(kKinds.size());
}

}  // namespace qm_render::particles
