#pragma once
// The particle pass: the fixed instance buffer, the "particles" uniform and bind group, and the
// four pipelines ("drift", "plume", "sparks", "moths") of the program `particles_single` or
// `particles_msaa`. The renderer makes one for loaded content when its particle level is not
// 0; each frame with a world it prepares it (the ambient simulation and the uniform) and then
// records it into the pass `PostStack::begin_particles_pass` opens, after the water and before
// the blended geometry. Render thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/hdr.hpp"
#include "render/math.hpp"
#include "render/particles/ambient.hpp"
#include "render/particles/particles_cpu.hpp"
#include "render/pipelines.hpp"
#include "render/seams/scene.hpp"
#include "render/seams/world.hpp"
#include "render/settings.hpp"
#include "render/shaders.hpp"

namespace qm_render::particles {

// What a frame hands `Particles::prepare` beside the world.
struct ParticleFrame {
  const CameraView& view;
  Extent2 render_size{};
  std::array<float, 2> jitter{};  // render pixels; (0, 0) without TAA
  const SceneLighting& lighting;  // the lighting input and the render clock
  double hour = 0;
  double daylight = 0.5;
};

class Particles {
 public:
  // The "particles" layout: 0 the uniform, 1 the scene's depth (multisampled when `samples`
  // is above 1).
  static qm_gpu::BindGroupLayoutDescriptor layout_descriptor(std::uint32_t samples);

  // `level` is the particle setting (1 low, 2 or more high; the renderer makes no pass for
  // 0); `lights` the night lights' group-3 layout. Fails as the pipeline builder does.
  static std::expected<Particles, shaders::ShaderError> create(
      qm_gpu::Device& device, SamplePair samples, std::uint8_t level,
      const qm_gpu::BindGroupLayout& lights, const shaders::ShaderTables& tables = {});

  // Once a frame with a world, after the frame's targets are sized: follows the targets, runs
  // the ambient simulation over the world's sources and writes the uniform.
  void prepare(qm_gpu::Device& device, qm_gpu::Queue& queue, const PostStack& post,
               const ParticleFrame& frame, World& world);

  // The four volumes, each a draw of 4 vertices over its kind's instances, with the night
  // lights' bind group as group 3. Nothing before the first prepare. Gives the draws.
  std::uint32_t record(qm_gpu::RenderPassEncoder& pass, const qm_gpu::BindGroup& lights) const;

  // ---- The steps of `prepare`, for a caller with a frame of its own making ----
  // Makes the bind group over `targets`' "hdr depth" unless it was made for their generation.
  void bind_targets(qm_gpu::Device& device, const HdrTargets& targets);
  // Writes all of the uniform.
  void write_uniform(qm_gpu::Queue& queue, const ParticleUniform& uniform);
  // Writes the rows of `uniform` that differ from the uniform written last (all of it when
  // none was).
  void write_changes(qm_gpu::Queue& queue, const ParticleUniform& uniform);

  std::uint32_t samples() const { return samples_; }
  bool motion() const { return motion_; }
  std::uint8_t level() const { return level_; }
  std::string_view program() const { return pipelines::particles_program(samples_); }
  const qm_gpu::BindGroupLayout& layout() const { return layout_; }
  const qm_gpu::Buffer& uniform_buffer() const { return uniform_; }
  const qm_gpu::Buffer& instance_buffer() const { return instances_; }
  // The targets' generation the bind group was made for; none before the first.
  std::optional<std::uint64_t> bound_generation() const { return generation_; }
  // The uniform written last; none before the first write.
  const std::optional<ParticleUniform>& last_uniform() const { return last_uniform_; }
  // This frame's sources, sorted by identity.
  const std::vector<AmbientSource>& sources() const { return sources_; }
  const AmbientParticles& ambient() const { return ambient_; }

 private:
  Particles() = default;
  // `write_changes` over the first `bytes` of the uniform.
  void write_rows(qm_gpu::Queue& queue, const ParticleUniform& uniform, std::size_t bytes);
  // Writes `span` (offset, size) of `uniform` and keeps it in the last uniform.
  void write_span(qm_gpu::Queue& queue, const ParticleUniform& uniform,
                  std::pair<std::size_t, std::size_t> span);

  std::uint32_t samples_ = 1;
  bool motion_ = false;
  std::uint8_t level_ = 0;
  qm_gpu::BindGroupLayout layout_;
  qm_gpu::Buffer uniform_;
  qm_gpu::Buffer instances_;
  pipelines::ParticlePipelines pipelines_;
  qm_gpu::BindGroup group_;
  std::optional<std::uint64_t> generation_{};
  std::optional<ParticleUniform> last_uniform_{};
  // The day's terms and what they were computed for: (hour, daylight, day length, fixed
  // palette, sky).
  std::optional<std::tuple<double, double, float, bool, lighting::SkyKind>> day_key_{};
  DayTerms day_{};
  std::vector<AmbientSource> handed_;  // the world's sources as handed over, each frame
  std::vector<AmbientSource> kept_;    // those `sources_` was sorted from, as handed over
  SourceOrder order_;
  std::vector<AmbientSource> sources_;  // refilled each frame
  // The uniform as prepare packs it: its view terms kept while their key stands.
  ParticleUniform staged_{};
  std::optional<ViewTermsKey> view_key_{};
  // The buffer holds the slots of `staged_`: the last write was prepare's.
  bool slots_staged_ = false;
  AmbientParticles ambient_;
};

}  // namespace qm_render::particles
