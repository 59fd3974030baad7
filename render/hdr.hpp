#pragma once
// The HDR frame targets and the post chain. The scene is drawn at the render size (the window
// size times `render_scale`) into RGBA 16-bit float targets with reversed depth, then brought
// to the window's surface by the post passes: temporal anti-aliasing, ambient occlusion, bloom
// and the tone map, which also upscales, sharpens and grades.
//
// Per frame, on the render thread: `resize` first (it is what makes the targets), the jitter,
// the scene passes through the `begin_*` calls (ambient occlusion after "scene" and
// "characters"), `update_settings`, then TAA, bloom and `record_tone_map` last. A scene pass
// or the tone map begun before the first `resize` is a programming error; the TAA, ambient
// occlusion and bloom passes are silent without what they need.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"
#include "render/bloom.hpp"
#include "render/gtao.hpp"
#include "render/hdr_types.hpp"
#include "render/lights/lighting.hpp"
#include "render/post_settings.hpp"
#include "render/shaders.hpp"
#include "render/taa.hpp"

namespace qm_render {

// The render size for a window: each side round(n × scale) (halves away from zero, NaN and
// negatives 0), clamped to max(n, 1), and 1 when it comes to 0.
Extent2 render_size(Extent2 window, float render_scale);
// The ambient-occlusion size: each side round(n × ao_scale) clamped to 1..n.
Extent2 ao_size(Extent2 render, float ao_scale);
// The tone map's sharpening: −1 (load texels one to one) when the sizes are equal.
float sharpening(Extent2 window, Extent2 render, float sharpen);

// The 112-byte "tone map settings" uniform (WGSL `Settings`): frame, bloom, then the grade.
struct ToneMapSettings {
  std::array<float, 4> frame{};  // exposure, sharpening, 1 / window width, 1 / window height
  std::array<float, 4> bloom{};  // weight, 1 / level count, 0, 0
  lighting::GradeUniform grade{};
};
static_assert(sizeof(ToneMapSettings) == 112);

// Everything that depends on the frame's size. Made by PostStack::resize.
class HdrTargets {
 public:
  Extent2 window_size() const { return window_; }
  Extent2 render_size() const { return render_; }
  Extent2 size() const { return render_; }
  // 0 for the first set of targets, one more for each re-creation.
  std::uint64_t generation() const { return generation_; }

  // What the scene passes draw into: "hdr colour" (multisampled) with MSAA, else
  // "hdr resolved".
  const qm_gpu::TextureView& colour_view() const {
    return colour_ ? colour_->view : resolved_.view;
  }
  const qm_gpu::TextureView& resolved_view() const { return resolved_.view; }
  const qm_gpu::TextureView& depth_view() const { return depth_.view; }
  // "hdr motion" (render size), with TAA only.
  const std::optional<Texture2>& motion() const { return motion_; }
  // "taa history a" and "taa history b" (window size), with TAA only.
  const std::optional<std::array<Texture2, 2>>& histories() const { return histories_; }
  // "gtao traced" (AO size), with GTAO only.
  const std::optional<Texture2>& gtao_traced() const { return gtao_traced_; }

  std::uint32_t history_index() const { return history_index_; }
  bool history_valid() const { return history_valid_; }

  // The image each tone-map bind group reads (one, or one per history) and the bloom image
  // bound beside it.
  const std::vector<qm_gpu::TextureView>& tone_map_sources() const { return tone_map_sources_; }
  const qm_gpu::TextureView& tone_map_bloom() const { return tone_map_bloom_; }

 private:
  friend class PostStack;

  Extent2 window_;
  Extent2 render_;
  std::uint64_t generation_ = 0;
  std::optional<Texture2> colour_;
  Texture2 resolved_;
  Texture2 depth_;
  std::optional<Texture2> motion_;
  std::optional<std::array<Texture2, 2>> histories_;
  std::optional<Texture2> gtao_traced_;
  std::uint32_t history_index_ = 0;
  bool history_valid_ = false;
  std::vector<qm_gpu::TextureView> tone_map_sources_;
  qm_gpu::TextureView tone_map_bloom_;
  std::vector<qm_gpu::BindGroup> tone_map_groups_;
  std::vector<qm_gpu::BindGroup> taa_groups_;  // [i] reads history i
  qm_gpu::BindGroup gtao_group_;               // "hdr depth", the "gtao" buffer
  qm_gpu::BindGroup gtao_apply_group_;         // "gtao traced", "hdr motion"
};

class PostStack {
 public:
  // Builds the tone map for `view_format` (the sRGB view the frame is drawn through) and its
  // resources. `tables` are the shader library's unless a test gives others.
  static std::expected<PostStack, shaders::ShaderError> create(
      qm_gpu::Device& device, qm_gpu::TextureFormat view_format, const PostSettings& settings,
      const shaders::ShaderTables& tables = {});

  // Brings the targets up to the window's size and returns the render size. Nothing is made
  // when neither size changed.
  Extent2 resize(qm_gpu::Device& device, Extent2 window);

  // The pass begins, each on the targets; the descriptors are what they open.
  qm_gpu::RenderPassEncoder begin_prepass(qm_gpu::CommandEncoder& encoder,
                                          const TimestampWrites& timestamps) const;
  qm_gpu::RenderPassEncoder begin_pass(qm_gpu::CommandEncoder& encoder, std::string label,
                                       std::optional<qm_gpu::Color> clear, bool clear_depth,
                                       bool last, const TimestampWrites& timestamps) const;
  qm_gpu::RenderPassEncoder begin_particles_pass(qm_gpu::CommandEncoder& encoder, bool keep_samples,
                                                 const TimestampWrites& timestamps) const;
  qm_gpu::RenderPassDescriptor prepass_descriptor(const TimestampWrites& timestamps) const;
  qm_gpu::RenderPassDescriptor pass_descriptor(std::string label,
                                               std::optional<qm_gpu::Color> clear, bool clear_depth,
                                               bool last, const TimestampWrites& timestamps) const;
  qm_gpu::RenderPassDescriptor particles_pass_descriptor(bool keep_samples,
                                                         const TimestampWrites& timestamps) const;

  // Stores the exposure and writes the settings uniform when one of its values changed.
  void update_settings(qm_gpu::Queue& queue, const lighting::GradeUniform& grade, float exposure,
                       float bloom_weight);

  // The "tone map" pass onto the surface's view.
  void record_tone_map(qm_gpu::CommandEncoder& encoder, const qm_gpu::TextureView& surface_view,
                       const TimestampWrites& timestamps) const;

  // The frame's jitter in render pixels; (0, 0) without TAA or targets.
  std::array<float, 2> frame_jitter(std::uint64_t frame_number) const;
  // The "taa" uniform this frame's pass would write.
  TaaUniform taa_uniform(const TaaView& view, std::array<float, 2> jitter) const;
  // Uploads the uniform and records the "taa" pass into the history at 1 − history_index,
  // then flips the index. Nothing without TAA or targets.
  void record_taa(qm_gpu::Queue& queue, qm_gpu::CommandEncoder& encoder, const TaaView& view,
                  std::array<float, 2> jitter, const TimestampWrites& timestamps);
  // The "gtao" uniform for the camera's vertical field of view (radians), near and far.
  GtaoUniform gtao_uniform(float fov, float near, float far, std::array<float, 2> jitter,
                           std::uint64_t frame_number) const;
  // Uploads the uniform and records "gtao trace" (the beginning timestamp only) and
  // "gtao apply" onto "hdr resolved" (the end timestamp only). Nothing without GTAO, the
  // targets or the TAA targets.
  void record_gtao(qm_gpu::Queue& queue, qm_gpu::CommandEncoder& encoder, float fov, float near,
                   float far, std::array<float, 2> jitter, std::uint64_t frame_number,
                   const TimestampWrites& timestamps);
  // The bloom passes over the image the tone map reads: the history at history_index with
  // TAA, "hdr resolved" without. Nothing without a chain.
  void record_bloom(qm_gpu::CommandEncoder& encoder, const TimestampWrites& timestamps) const;
  std::uint32_t bloom_source_index() const;
  const Bloom* bloom() const { return bloom_ ? &*bloom_ : nullptr; }

  const PostSettings& settings() const { return settings_; }
  bool msaa() const { return settings_.samples > 1; }
  bool has_taa() const { return taa_; }
  bool has_gtao() const { return gtao_; }
  bool has_bloom() const { return settings_.bloom_levels != 0; }
  // Levels of the bloom chain at the current size (0 without a chain).
  std::uint32_t bloom_level_count() const { return bloom_ ? bloom_->level_count() : 0; }
  qm_gpu::TextureFormat view_format() const { return view_format_; }
  float exposure() const { return exposure_; }

  // Absent until the first resize.
  const std::optional<HdrTargets>& targets() const { return targets_; }
  HdrTargets* mutable_targets() { return targets_ ? &*targets_ : nullptr; }

  // The last values written to the settings uniform (none since the last re-creation), and
  // how many writes there have been.
  const std::optional<ToneMapSettings>& settings_cache() const { return cache_; }
  std::uint64_t settings_writes() const { return settings_writes_; }
  const qm_gpu::TextureView& no_bloom_view() const { return no_bloom_.view; }

 private:
  PostStack() = default;
  const HdrTargets& sized() const;

  PostSettings settings_;
  bool taa_ = false;
  bool gtao_ = false;
  qm_gpu::TextureFormat view_format_ = qm_gpu::TextureFormat::Undefined;

  qm_gpu::BindGroupLayout tone_map_layout_;
  qm_gpu::RenderPipeline tone_map_pipeline_;
  qm_gpu::Sampler tone_map_sampler_;
  qm_gpu::Buffer settings_buffer_;
  Texture2 no_bloom_;

  std::optional<Bloom> bloom_;
  std::optional<taa::Resources> taa_resources_;
  std::optional<gtao::Resources> gtao_resources_;

  float exposure_ = 1.0f;
  std::optional<ToneMapSettings> cache_;
  std::uint64_t settings_writes_ = 0;

  std::optional<HdrTargets> targets_;
};

}  // namespace qm_render
