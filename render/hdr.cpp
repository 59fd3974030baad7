#include "render/hdr.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>

#include "base/assert.hpp"
#include "render/math.hpp"
#include "render/pipelines.hpp"

namespace qm_render {

using namespace qm_gpu;

namespace {

// round(n × scale) with halves away from zero, saturated into u32 (NaN and negatives 0),
// clamped to max(n, 1) and raised to 1.
std::uint32_t scaled_side(std::uint32_t n, float scale) {
  const double v = std::round(static_cast<double>(n) * static_cast<double>(scale));
  std::uint32_t r = 0;
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    r = std::numeric_limits<std::uint32_t>::max();
  else if (v > 0.0)
    r = static_cast<std::uint32_t>(v);
  r = std::min(r, std::max(n, 1u));
  return r == 0 ? 1 : r;
}

constexpr TextureUsages kTargetUsage =
    TextureUsage::TextureBinding | TextureUsage::RenderAttachment;

Texture2 make_target(Device& device, const char* label, Extent2 size, TextureFormat format,
                     std::uint32_t samples = 1) {
  Texture texture =
      device.create_texture({.label = label,
                             .size = {std::max(size.width, 1u), std::max(size.height, 1u), 1},
                             .sample_count = samples,
                             .format = format,
                             .usage = kTargetUsage});
  return {texture, texture.create_view({.label = label})};
}

bool same_floats(const ToneMapSettings& a, const ToneMapSettings& b) {
  // Float equality on purpose: a NaN never equals itself, so it rewrites every frame.
  std::array<float, 28> x, y;
  std::memcpy(x.data(), &a, sizeof a);
  std::memcpy(y.data(), &b, sizeof b);
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!(x[i] == y[i])) return false;
  return true;
}

}  // namespace

Extent2 render_size(Extent2 window, float render_scale) {
  return {scaled_side(window.width, render_scale), scaled_side(window.height, render_scale)};
}

Extent2 ao_size(Extent2 render, float ao_scale) {
  return {scaled_side(render.width, ao_scale), scaled_side(render.height, ao_scale)};
}

float sharpening(Extent2 window, Extent2 render, float sharpen) {
  return window == render ? -1.0f : sharpen;
}

// ---------------------------------------------------------------------------------------------
// Construction

std::expected<PostStack, shaders::ShaderError> PostStack::create(
    Device& device, TextureFormat view_format, const PostSettings& settings,
    const shaders::ShaderTables& tables) {
  PostStack s;
  s.settings_ = settings;
  s.taa_ = settings.samples == 1 && settings.taa;
  s.gtao_ = s.taa_ && settings.ao_scale > 0.0f;
  s.view_format_ = view_format;

  const ShaderStages fragment = ShaderStage::Fragment;
  s.tone_map_layout_ = device.create_bind_group_layout(
      {.label = "tone map",
       .entries = {{0, fragment, TextureBindingLayout{}},
                   {1, fragment, BufferBindingLayout{.type = BufferBindingType::Uniform}},
                   {2, fragment, SamplerBindingLayout{}},
                   {3, fragment, TextureBindingLayout{}}}});
  auto pipeline = pipelines::tonemap(device, "tonemap", s.tone_map_layout_, view_format, tables);
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  s.tone_map_pipeline_ = *pipeline;
  s.tone_map_sampler_ = device.create_sampler({.label = "tone map",
                                               .mag_filter = FilterMode::Linear,
                                               .min_filter = FilterMode::Linear,
                                               .mipmap_filter = FilterMode::Nearest,
                                               .lod_min_clamp = 0.0f,
                                               .lod_max_clamp = 32.0f});
  s.settings_buffer_ = device.create_buffer({.label = "tone map settings",
                                             .size = sizeof(ToneMapSettings),
                                             .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  // Never meant to be read, but an image nobody wrote holds undefined texels: zero it.
  Texture no_bloom =
      device.create_texture({.label = "no bloom",
                             .size = {1, 1, 1},
                             .format = TextureFormat::Rgba16Float,
                             .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  const std::array<std::byte, 8> zeros{};
  device.queue().write_texture({.texture = no_bloom}, zeros, {.bytes_per_row = 8}, {1, 1, 1});
  s.no_bloom_ = {no_bloom, no_bloom.create_view({.label = "no bloom"})};

  if (settings.bloom_levels != 0) {
    auto bloom = Bloom::create(device, settings.bloom_levels, tables);
    if (!bloom) return std::unexpected(std::move(bloom.error()));
    s.bloom_ = std::move(*bloom);
  }
  if (s.taa_) {
    auto taa = taa::resources(device, tables);
    if (!taa) return std::unexpected(std::move(taa.error()));
    s.taa_resources_ = std::move(*taa);
  }
  if (s.gtao_) {
    auto gtao = gtao::resources(device, tables);
    if (!gtao) return std::unexpected(std::move(gtao.error()));
    s.gtao_resources_ = std::move(*gtao);
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Sizing

Extent2 PostStack::resize(Device& device, Extent2 window) {
  const Extent2 render = render_size(window, settings_.render_scale);
  if (targets_ && targets_->window_ == window && targets_->render_ == render) return render;

  HdrTargets t;
  t.window_ = window;
  t.render_ = render;
  t.generation_ = targets_ ? targets_->generation_ + 1 : 0;
  t.resolved_ = make_target(device, "hdr resolved", render, TextureFormat::Rgba16Float);
  t.depth_ =
      make_target(device, "hdr depth", render, TextureFormat::Depth32Float, settings_.samples);
  if (taa_) {
    t.motion_ = make_target(device, "hdr motion", render, TextureFormat::Rgba16Float);
    t.histories_ = {make_target(device, "taa history a", window, TextureFormat::Rgba16Float),
                    make_target(device, "taa history b", window, TextureFormat::Rgba16Float)};
    for (const Texture2& history : *t.histories_) {
      t.taa_groups_.push_back(
          device.create_bind_group({.label = "taa",
                                    .layout = taa_resources_->layout,
                                    .entries = {{0, t.resolved_.view},
                                                {1, t.depth_.view},
                                                {2, t.motion_->view},
                                                {3, history.view},
                                                {4, BufferBinding{taa_resources_->uniform}},
                                                {5, taa_resources_->sampler}}}));
    }
    if (gtao_) {
      t.gtao_traced_ = make_target(device, "gtao traced", ao_size(render, settings_.ao_scale),
                                   TextureFormat::Rg16Float);
      t.gtao_group_ = device.create_bind_group(
          {.label = "gtao",
           .layout = gtao_resources_->layout,
           .entries = {{0, t.depth_.view}, {1, BufferBinding{gtao_resources_->uniform}}}});
      t.gtao_apply_group_ =
          device.create_bind_group({.label = "gtao apply",
                                    .layout = gtao_resources_->apply_layout,
                                    .entries = {{0, t.gtao_traced_->view}, {1, t.motion_->view}}});
    }
  }
  if (t.histories_)
    t.tone_map_sources_ = {(*t.histories_)[0].view, (*t.histories_)[1].view};
  else
    t.tone_map_sources_ = {t.resolved_.view};
  std::optional<TextureView> bloom_output;
  if (bloom_) bloom_output = bloom_->resize(device, render, t.tone_map_sources_, t.generation_);
  t.tone_map_bloom_ = bloom_output ? *bloom_output : no_bloom_.view;
  for (const TextureView& source : t.tone_map_sources_) {
    t.tone_map_groups_.push_back(
        device.create_bind_group({.label = "tone map",
                                  .layout = tone_map_layout_,
                                  .entries = {{0, source},
                                              {1, BufferBinding{settings_buffer_}},
                                              {2, tone_map_sampler_},
                                              {3, t.tone_map_bloom_}}}));
  }
  if (settings_.samples > 1) {
    t.colour_ =
        make_target(device, "hdr colour", render, TextureFormat::Rgba16Float, settings_.samples);
  }
  t.history_index_ = 0;
  t.history_valid_ = false;
  cache_.reset();
  targets_ = std::move(t);
  return render;
}

// ---------------------------------------------------------------------------------------------
// Pass begins

const HdrTargets& PostStack::sized() const {
  QM_ASSERT(targets_.has_value(), "the frame is sized before it is drawn");
  return *targets_;
}

RenderPassDescriptor PostStack::prepass_descriptor(const TimestampWrites& timestamps) const {
  const HdrTargets& t = sized();
  return {
      .label = "prepass",
      .depth_stencil_attachment = RenderPassDepthStencilAttachment{.view = t.depth_.view,
                                                                   .depth_load_op = LoadOp::Clear,
                                                                   .depth_store_op = StoreOp::Store,
                                                                   .depth_clear_value = 0.0f},
      .timestamp_writes = timestamps};
}

RenderPassDescriptor PostStack::pass_descriptor(std::string label, std::optional<Color> clear,
                                                bool clear_depth, bool last,
                                                const TimestampWrites& timestamps) const {
  const HdrTargets& t = sized();
  RenderPassDescriptor d{.label = std::move(label), .timestamp_writes = timestamps};
  RenderPassColorAttachment colour{.view = t.colour_view(),
                                   .load_op = clear ? LoadOp::Clear : LoadOp::Load,
                                   .store_op = StoreOp::Store,
                                   .clear_value = clear.value_or(Color{})};
  if (last && msaa()) {
    // The samples are done with once resolved.
    colour.resolve_target = t.resolved_.view;
    colour.store_op = StoreOp::Discard;
  }
  d.color_attachments.push_back(colour);
  if (t.motion_) {
    d.color_attachments.push_back(
        RenderPassColorAttachment{.view = t.motion_->view,
                                  .load_op = clear ? LoadOp::Clear : LoadOp::Load,
                                  .store_op = StoreOp::Store,
                                  .clear_value = {0.0, 0.0, 0.0, 0.0}});
  }
  // Depth outlives the last scene pass only when TAA and ambient occlusion read it.
  d.depth_stencil_attachment = RenderPassDepthStencilAttachment{
      .view = t.depth_.view,
      .depth_load_op = clear_depth ? LoadOp::Clear : LoadOp::Load,
      .depth_store_op = last && !t.motion_ ? StoreOp::Discard : StoreOp::Store,
      .depth_clear_value = 0.0f};
  return d;
}

RenderPassDescriptor PostStack::particles_pass_descriptor(bool keep_samples,
                                                          const TimestampWrites& timestamps) const {
  const HdrTargets& t = sized();
  RenderPassDescriptor d{.label = "particles", .timestamp_writes = timestamps};
  RenderPassColorAttachment colour{
      .view = t.colour_view(), .load_op = LoadOp::Load, .store_op = StoreOp::Store};
  if (msaa() && !keep_samples) {
    colour.resolve_target = t.resolved_.view;
    colour.store_op = StoreOp::Discard;
  }
  d.color_attachments.push_back(colour);
  if (t.motion_) {
    d.color_attachments.push_back(RenderPassColorAttachment{
        .view = t.motion_->view, .load_op = LoadOp::Load, .store_op = StoreOp::Store});
  }
  // Read-only, so the particles may sample "hdr depth" while testing against it.
  d.depth_stencil_attachment = RenderPassDepthStencilAttachment{
      .view = t.depth_.view, .depth_load_op = LoadOp::Load, .depth_read_only = true};
  return d;
}

RenderPassEncoder PostStack::begin_prepass(CommandEncoder& encoder,
                                           const TimestampWrites& timestamps) const {
  return encoder.begin_render_pass(prepass_descriptor(timestamps));
}

RenderPassEncoder PostStack::begin_pass(CommandEncoder& encoder, std::string label,
                                        std::optional<Color> clear, bool clear_depth, bool last,
                                        const TimestampWrites& timestamps) const {
  return encoder.begin_render_pass(
      pass_descriptor(std::move(label), clear, clear_depth, last, timestamps));
}

RenderPassEncoder PostStack::begin_particles_pass(CommandEncoder& encoder, bool keep_samples,
                                                  const TimestampWrites& timestamps) const {
  return encoder.begin_render_pass(particles_pass_descriptor(keep_samples, timestamps));
}

// ---------------------------------------------------------------------------------------------
// Settings and the tone map

void PostStack::update_settings(Queue& queue, const lighting::GradeUniform& grade, float exposure,
                                float bloom_weight) {
  exposure_ = exposure;
  if (!targets_) return;
  const Extent2 window = targets_->window_;
  const std::uint32_t levels = bloom_level_count();
  ToneMapSettings s;
  s.frame = {exposure, sharpening(window, targets_->render_, settings_.sharpen),
             1.0f / static_cast<float>(std::max(window.width, 1u)),
             1.0f / static_cast<float>(std::max(window.height, 1u))};
  s.bloom = {has_bloom() && levels > 0 ? bloom_weight : 0.0f,
             levels > 0 ? 1.0f / static_cast<float>(levels) : 1.0f, 0.0f, 0.0f};
  s.grade = settings_.grade ? grade : lighting::GradeUniform{};
  if (cache_ && same_floats(*cache_, s)) return;
  queue.write_buffer(settings_buffer_, 0, std::as_bytes(std::span(&s, 1)));
  cache_ = s;
  ++settings_writes_;
}

void PostStack::record_tone_map(CommandEncoder& encoder, const TextureView& surface_view,
                                const TimestampWrites& timestamps) const {
  const HdrTargets& t = sized();
  RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = "tone map",
       .color_attachments = {RenderPassColorAttachment{.view = surface_view,
                                                       .load_op = LoadOp::Clear,
                                                       .store_op = StoreOp::Store,
                                                       .clear_value = {0.0, 0.0, 0.0, 1.0}}},
       .timestamp_writes = timestamps});
  pass.set_pipeline(tone_map_pipeline_);
  // With TAA: the history the TAA pass has just written.
  pass.set_bind_group(0, t.tone_map_groups_[taa_ ? t.history_index_ : 0]);
  pass.draw(3);
  pass.end();
}

// ---------------------------------------------------------------------------------------------
// Temporal anti-aliasing, ambient occlusion, bloom

std::array<float, 2> PostStack::frame_jitter(std::uint64_t frame_number) const {
  if (!taa_ || !targets_) return {0.0f, 0.0f};
  return taa::jitter(frame_number, !(targets_->render_ == targets_->window_));
}

TaaUniform PostStack::taa_uniform(const TaaView& view, std::array<float, 2> jitter) const {
  const Extent2 render = targets_ ? targets_->render_ : Extent2{};
  const Extent2 window = targets_ ? targets_->window_ : Extent2{};
  return taa::uniform(view, jitter, {render.width, render.height}, {window.width, window.height},
                      exposure_, targets_ && targets_->history_valid_);
}

void PostStack::record_taa(Queue& queue, CommandEncoder& encoder, const TaaView& view,
                           std::array<float, 2> jitter, const TimestampWrites& timestamps) {
  if (!taa_resources_ || !targets_ || targets_->taa_groups_.size() != 2) return;
  HdrTargets& t = *targets_;
  const TaaUniform u = taa_uniform(view, jitter);
  queue.write_buffer(taa_resources_->uniform, 0, std::as_bytes(std::span(&u, 1)));
  RenderPassEncoder pass =
      encoder.begin_render_pass({.label = "taa",
                                 .color_attachments = {RenderPassColorAttachment{
                                     .view = (*t.histories_)[1 - t.history_index_].view,
                                     .load_op = LoadOp::Clear,
                                     .store_op = StoreOp::Store,
                                     .clear_value = {0.0, 0.0, 0.0, 0.0}}},
                                 .timestamp_writes = timestamps});
  pass.set_pipeline(taa_resources_->pipeline);
  pass.set_bind_group(0, t.taa_groups_[t.history_index_]);
  pass.draw(3);
  pass.end();
  t.history_index_ = 1 - t.history_index_;
  t.history_valid_ = true;
}

GtaoUniform PostStack::gtao_uniform(float fov, float near, float far, std::array<float, 2> jitter,
                                    std::uint64_t frame_number) const {
  const Extent2 render = targets_ ? targets_->render_ : Extent2{};
  const Extent2 ao = ao_size(render, settings_.ao_scale);
  return gtao::uniform(fov, near, far, jitter, {render.width, render.height}, {ao.width, ao.height},
                       frame_number);
}

void PostStack::record_gtao(Queue& queue, CommandEncoder& encoder, float fov, float near, float far,
                            std::array<float, 2> jitter, std::uint64_t frame_number,
                            const TimestampWrites& timestamps) {
  if (!gtao_resources_ || !targets_ || !targets_->gtao_traced_ || !targets_->motion_) return;
  const HdrTargets& t = *targets_;
  const GtaoUniform u = gtao_uniform(fov, near, far, jitter, frame_number);
  queue.write_buffer(gtao_resources_->uniform, 0, std::as_bytes(std::span(&u, 1)));
  // The two passes are timed together: the trace opens the span and the apply closes it.
  TimestampWrites begin, end;
  if (timestamps) {
    if (timestamps->beginning_of_pass_write_index)
      begin = PassTimestampWrites{timestamps->query_set, timestamps->beginning_of_pass_write_index,
                                  std::nullopt};
    if (timestamps->end_of_pass_write_index)
      end = PassTimestampWrites{timestamps->query_set, std::nullopt,
                                timestamps->end_of_pass_write_index};
  }
  RenderPassEncoder trace = encoder.begin_render_pass(
      {.label = "gtao trace",
       .color_attachments = {RenderPassColorAttachment{.view = t.gtao_traced_->view,
                                                       .load_op = LoadOp::Clear,
                                                       .store_op = StoreOp::Store,
                                                       .clear_value = {1.0, 1.0, 1.0, 1.0}}},
       .timestamp_writes = begin});
  trace.set_pipeline(gtao_resources_->trace);
  trace.set_bind_group(0, t.gtao_group_);
  trace.draw(3);
  trace.end();
  RenderPassEncoder apply = encoder.begin_render_pass(
      {.label = "gtao apply",
       .color_attachments = {RenderPassColorAttachment{
           .view = t.resolved_.view, .load_op = LoadOp::Load, .store_op = StoreOp::Store}},
       .timestamp_writes = end});
  apply.set_pipeline(gtao_resources_->apply);
  apply.set_bind_group(0, t.gtao_group_);
  apply.set_bind_group(1, t.gtao_apply_group_);
  apply.draw(3);
  apply.end();
}

std::uint32_t PostStack::bloom_source_index() const {
  return taa_ && targets_ ? targets_->history_index_ : 0;
}

void PostStack::record_bloom(CommandEncoder& encoder, const TimestampWrites& timestamps) const {
  if (bloom_ && targets_) bloom_->record(encoder, bloom_source_index(), timestamps);
}

}  // namespace qm_render
