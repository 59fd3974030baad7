#include "render/portrait/portrait.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "base/log.hpp"
#include "render/pipelines.hpp"
#include "render/streaming/litter.hpp"

namespace qm_render::portrait {

using namespace qm_gpu;

namespace {

constexpr const char* kPortraitTarget = "qm_render::portrait";
constexpr std::uint32_t kMinEdge = 64, kMaxEdge = 1024;
constexpr float kMaxStep = 0.05f;  // seconds; a stall must not jump the face
constexpr const char* kSetName = "character:body-v2";
constexpr const char* kCatalogueName = "catalogue:world";

struct Side {
  float x, z;
};
// Where the eye stands, by side: front left, front, front right, behind.
constexpr std::array<Side, 4> kSides{{{-0.9f, 2.7f}, {0.0f, 3.0f}, {0.9f, 2.7f}, {0.0f, -3.0f}}};
constexpr float kEyeHeight = 1.9f;
constexpr math::Vec3 kLookAt{0.0f, 1.69f, 0.0f};

// Right-handed orthographic projection to depth 0 ... 1 of a 0.5 m square window, near
// 0.01 m, far 20 m.
constexpr math::Mat4 kProjection{
    4, 0, 0, 0, 0, 4, 0, 0, 0, 0, -1.0f / 19.99f, 0, 0, 0, -0.01f / 19.99f, 1};

Buffer filled(Device& device, const char* label, std::span<const std::byte> bytes,
              BufferUsages usage) {
  // Zero-sized buffers are invalid; four bytes keep an empty stream bindable.
  const std::uint64_t size = std::max<std::uint64_t>((bytes.size() + 3) / 4 * 4, 4);
  Buffer buffer = device.create_buffer(
      {.label = label, .size = size, .usage = usage, .mapped_at_creation = true});
  const std::span<std::byte> mapped = buffer.mapped_range(0, size);
  std::memset(mapped.data(), 0, mapped.size());
  if (!bytes.empty()) std::memcpy(mapped.data(), bytes.data(), bytes.size());
  buffer.unmap();
  return buffer;
}

}  // namespace

Stage stage_for(std::uint8_t side) {
  const Side s = kSides[side < kSides.size() ? side : 1];
  const math::Vec3 eye{s.x, kEyeHeight, s.z};
  return Stage{.view_proj = math::mat4_mul(kProjection, math::look_at(eye, kLookAt, {0, 1, 0})),
               .eye = {s.x, kEyeHeight, s.z, 1}};
}

std::uint32_t target_edge(std::uint32_t size) { return std::clamp(size, kMinEdge, kMaxEdge); }

// ---------------------------------------------------------------------------------------------
// Construction

BindGroupLayout stage_layout(Device& device) {
  return device.create_bind_group_layout(
      {.label = "portrait stage",
       .entries = {{0, ShaderStage::Vertex | ShaderStage::Fragment,
                    BufferBindingLayout{.type = BufferBindingType::Uniform}},
                   {1, ShaderStage::Vertex,
                    BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}}}});
}

BindGroupLayout resolve_layout(Device& device) {
  return device.create_bind_group_layout(
      {.label = "portrait resolve",
       .entries = {{0, ShaderStage::Fragment,
                    TextureBindingLayout{.sample_type = TextureSampleType::UnfilterableFloat,
                                         .view_dimension = TextureViewDimension::D2,
                                         .multisampled = true}}}});
}

std::expected<std::unique_ptr<PortraitRenderer>, shaders::ShaderError> PortraitRenderer::create(
    Device& device, std::shared_ptr<PortraitSource> source, std::filesystem::path cooked_dir,
    const shaders::ShaderTables& tables, Clock clock) {
  std::unique_ptr<PortraitRenderer> p(new PortraitRenderer());
  p->cooked_dir_ = std::move(cooked_dir);
  p->source_ = std::move(source);
  p->clock_ = std::move(clock);
  p->stage_layout_ = stage_layout(device);
  p->resolve_layout_ = resolve_layout(device);
  auto portrait = pipelines::portrait(device, "portrait", p->stage_layout_, tables);
  if (!portrait) return std::unexpected(std::move(portrait.error()));
  p->portrait_pipeline_ = std::move(*portrait);
  auto resolve =
      pipelines::portrait_resolve(device, "portrait_resolve", p->resolve_layout_, tables);
  if (!resolve) return std::unexpected(std::move(resolve.error()));
  p->resolve_pipeline_ = std::move(*resolve);
  p->stage_buffer_ = device.create_buffer({.label = "portrait stage",
                                           .size = sizeof(Stage),
                                           .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  return p;
}

// ---------------------------------------------------------------------------------------------
// Targets, assets and entries

void PortraitRenderer::make_targets(Device& device, std::uint32_t edge) {
  const Extent3d size{edge, edge, 1};
  Targets t;
  t.edge = edge;
  t.frame_texture = device.create_texture(
      {.label = "portrait frame",
       .size = size,
       .sample_count = 4,
       .format = TextureFormat::Rgba8UnormSrgb,
       .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment});
  t.depth_texture = device.create_texture({.label = "portrait depth",
                                           .size = size,
                                           .sample_count = 4,
                                           .format = TextureFormat::Depth32Float,
                                           .usage = TextureUsage::RenderAttachment});
  // The UI reads the stored sRGB bytes unconverted through a plain view: it blends in
  // sRGB-encoded values.
  t.image_texture =
      device.create_texture({.label = "portrait",
                             .size = size,
                             .format = TextureFormat::Rgba8UnormSrgb,
                             .usage = TextureUsage::TextureBinding | TextureUsage::RenderAttachment,
                             .view_formats = {TextureFormat::Rgba8Unorm}});
  t.frame = t.frame_texture.create_view();
  t.depth = t.depth_texture.create_view();
  t.render_view = t.image_texture.create_view();
  t.ui_view =
      t.image_texture.create_view({.label = "portrait ui", .format = TextureFormat::Rgba8Unorm});
  t.resolve = device.create_bind_group(
      {.label = "portrait resolve", .layout = resolve_layout_, .entries = {{0, t.frame}}});
  targets_ = std::move(t);
}

const PortraitRenderer::Loaded* PortraitRenderer::assets() {
  if (std::holds_alternative<std::monostate>(assets_)) {
    auto load = [&]() -> std::expected<std::unique_ptr<Loaded>, std::string> {
      auto set = litter::open_cooked(cooked_dir_, kSetName);
      if (!set) return std::unexpected(std::move(set.error()));
      auto catalogue_file = litter::open_cooked(cooked_dir_, kCatalogueName);
      if (!catalogue_file) return std::unexpected(std::move(catalogue_file.error()));
      auto catalogue = qm_assets::CatalogueAsset::parse(*catalogue_file);
      if (!catalogue) return std::unexpected(catalogue.error().to_string());
      return std::make_unique<Loaded>(
          Loaded{std::move(*set), characters::look::id_maps(*catalogue)});
    };
    // Loaded at most once: a failure stays for the portrait's life.
    if (auto loaded = load()) {
      assets_ = std::move(*loaded);
    } else {
      assets_ = std::move(loaded.error());
    }
  }
  if (const auto* loaded = std::get_if<std::unique_ptr<Loaded>>(&assets_)) return loaded->get();
  return nullptr;
}

std::expected<PortraitSubject, std::string> PortraitRenderer::build_subject(
    const capture::Worn& worn) {
  const Loaded* loaded = assets();
  if (!loaded) return std::unexpected(std::get<std::string>(assets_));
  auto set = qm_assets::CharacterAsset::parse(loaded->set);
  if (!set) return std::unexpected(set.error().to_string());
  return PortraitSubject::build(*set, loaded->wardrobe, worn);
}

PortraitRenderer::Entry PortraitRenderer::upload(Device& device, PortraitSubject subject,
                                                 const std::string& expression) {
  Entry e{.subject = std::move(subject), .expression = expression};
  const PortraitSubject& s = e.subject;
  e.positions = filled(device, "portrait positions", std::as_bytes(std::span(s.positions)),
                       BufferUsage::Vertex | BufferUsage::CopyDst);
  e.vertices = filled(device, "portrait vertices", std::as_bytes(std::span(s.vertices)),
                      BufferUsage::Vertex);
  e.indices =
      filled(device, "portrait indices", std::as_bytes(std::span(s.indices)), BufferUsage::Index);
  const std::uint64_t joints = std::max<std::uint64_t>(s.inverse_binds.size(), 1);
  e.palette = device.create_buffer({.label = "portrait palette",
                                    .size = joints * sizeof(qm_assets::PaletteMatrix),
                                    .usage = BufferUsage::Storage | BufferUsage::CopyDst});
  e.stage = device.create_bind_group(
      {.label = "portrait stage",
       .layout = stage_layout_,
       .entries = {{0, BufferBinding{stage_buffer_}}, {1, BufferBinding{e.palette}}}});
  e.library = face::library(expression);
  e.face_time = 0;
  ++builds_;
  return e;
}

// ---------------------------------------------------------------------------------------------
// The frame

std::optional<TextureView> PortraitRenderer::draw(Device& device, Queue& queue,
                                                  CommandEncoder& encoder) {
  // 1. the step counts every call, also those that draw nothing
  const auto now = clock_();
  float dt = 0;
  if (last_draw_) {
    dt = std::min(std::chrono::duration<float>(now - *last_draw_).count(), kMaxStep);
    dt = std::max(dt, 0.0f);
  }
  last_draw_ = now;

  // 2. copy the request; the lock is held for the copy alone
  std::optional<PortraitSpeaker> request;
  bool keep = true;
  {
    const std::lock_guard lock(source_->mutex);
    request = source_->request.speaker;
    keep = source_->request.keep_subjects;
  }
  // 3.
  if (!keep) {
    subjects_.clear();
    failures_.clear();
  }
  // 4.
  if (!request) return std::nullopt;

  // 5.
  const std::uint32_t edge = target_edge(request->size);
  const bool made = !targets_ || targets_->edge != edge;
  if (made) make_targets(device, edge);
  const auto shown = [&]() -> std::optional<TextureView> {
    if (made) return targets_->ui_view;
    return std::nullopt;
  };

  // 6.
  auto entry = subjects_.find(request->speaker);
  if (entry == subjects_.end() || entry->second.subject.worn != request->worn) {
    // 7. a failed look is not tried again until it changes
    const auto failed = failures_.find(request->speaker);
    if (failed != failures_.end() && failed->second == request->worn) return shown();
    // 8.
    auto subject = build_subject(request->worn);
    if (!subject) {
      QM_WARN(kPortraitTarget, "the portrait can't dress its speaker",
              {"speaker", request->speaker}, {"error", subject.error()});
      failures_.insert_or_assign(request->speaker, request->worn);
      return shown();
    }
    failures_.erase(request->speaker);
    Entry built = upload(device, std::move(*subject), request->expression);
    entry = subjects_.insert_or_assign(request->speaker, std::move(built)).first;
  }
  // 9.
  draw_entry(queue, encoder, entry->second, *request, dt);
  // 10.
  return shown();
}

void PortraitRenderer::draw_entry(Queue& queue, CommandEncoder& encoder, Entry& entry,
                                  const PortraitSpeaker& request, float dt) {
  if (entry.expression != request.expression) {
    entry.expression = request.expression;
    entry.library = face::library(request.expression);
    entry.face_time = 0;
  }
  entry.face_time = face::wrap(entry.face_time + dt);
  const float t = entry.face_time;
  const PortraitSubject& s = entry.subject;
  if (s.face_start < s.face_end) {
    const auto moved = s.face_positions(entry.library, t);
    queue.write_buffer(entry.positions, s.face_start * sizeof(Position),
                       std::as_bytes(std::span(moved)));
  }
  const auto palette = s.pose(entry.library, t);
  if (!palette.empty()) queue.write_buffer(entry.palette, 0, std::as_bytes(std::span(palette)));

  // The side comes from the host and indexes a four-row table: any other value is drawn from
  // the front, with one warning per value.
  if (request.side >= kSides.size() && sides_warned_.insert(request.side).second) {
    QM_WARN(kPortraitTarget,
            fmt::format("the portrait's side {} is not 0 to 3; drawing it from the front",
                        request.side));
  }
  const Stage stage = stage_for(request.side);
  queue.write_buffer(stage_buffer_, 0, std::as_bytes(std::span(&stage, 1)));

  if (!targets_) return;
  {
    RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "portrait",
         .color_attachments = {RenderPassColorAttachment{.view = targets_->frame,
                                                         .load_op = LoadOp::Clear,
                                                         .store_op = StoreOp::Store,
                                                         .clear_value = {0, 0, 0, 0}}},
         .depth_stencil_attachment =
             RenderPassDepthStencilAttachment{.view = targets_->depth, .depth_clear_value = 1.0f}});
    pass.set_pipeline(portrait_pipeline_);
    pass.set_bind_group(0, entry.stage);
    pass.set_vertex_buffer(0, entry.positions);
    pass.set_vertex_buffer(1, entry.vertices);
    pass.set_index_buffer(entry.indices, IndexFormat::Uint32);
    pass.draw_indexed(static_cast<std::uint32_t>(s.indices.size()), 1, 0, 0, 0);
    pass.end();
  }
  RenderPassEncoder resolve = encoder.begin_render_pass(
      {.label = "portrait resolve",
       .color_attachments = {RenderPassColorAttachment{.view = targets_->render_view,
                                                       .load_op = LoadOp::Clear,
                                                       .store_op = StoreOp::Store,
                                                       .clear_value = {0, 0, 0, 0}}}});
  resolve.set_pipeline(resolve_pipeline_);
  resolve.set_bind_group(0, targets_->resolve);
  resolve.draw(3, 1, 0, 0);
  resolve.end();
}

// ---------------------------------------------------------------------------------------------
// Inspection

std::optional<std::uint32_t> PortraitRenderer::edge() const {
  if (!targets_) return std::nullopt;
  return targets_->edge;
}

std::optional<Texture> PortraitRenderer::image() const {
  if (!targets_) return std::nullopt;
  return targets_->image_texture;
}

std::optional<float> PortraitRenderer::face_time(std::string_view speaker) const {
  const auto found = subjects_.find(std::string(speaker));
  if (found == subjects_.end()) return std::nullopt;
  return found->second.face_time;
}

std::optional<std::string> PortraitRenderer::entry_expression(std::string_view speaker) const {
  const auto found = subjects_.find(std::string(speaker));
  if (found == subjects_.end()) return std::nullopt;
  return found->second.expression;
}

}  // namespace qm_render::portrait
