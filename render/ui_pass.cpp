#include "render/ui_pass.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "assets/container.hpp"
#include "assets/manifest.hpp"
#include "assets/texture.hpp"
#include "base/assert.hpp"
#include "base/log.hpp"
#include "render/pipelines_ui.hpp"

namespace qm_render {

using namespace qm_gpu;

std::optional<UiScissor> ui_scissor(const qm_ui::UiDrawBatch& batch, std::uint32_t width,
                                    std::uint32_t height) {
  // Signed 64-bit: a clip that starts past the edge leaves nothing rather than wrapping.
  const auto left = [](std::uint32_t extent, std::uint32_t at) {
    return static_cast<std::uint32_t>(
        std::max<std::int64_t>(std::int64_t{extent} - std::int64_t{at}, 0));
  };
  const std::uint32_t w = std::min(batch.clip_width, left(width, batch.clip_x));
  const std::uint32_t h = std::min(batch.clip_height, left(height, batch.clip_y));
  if (w == 0 || h == 0) return std::nullopt;
  return UiScissor{batch.clip_x, batch.clip_y, w, h};
}

std::optional<UiScissor> ui_quad_bounds(const qm_ui::Quad& quad, std::uint32_t width,
                                        std::uint32_t height) {
  // The reach the "ui" program's vertices give each kind beyond the rectangle, and a pixel.
  const float kind = quad.params[0];
  double margin = 1.0;
  if (kind == qm_ui::KIND_SHADOW) {
    margin = 3.0 * std::abs(double{quad.params[1]});
  } else if (kind == qm_ui::KIND_MASK || kind == qm_ui::KIND_IMAGE) {
    margin = 0.0;
  }
  margin += 1.0;
  const double x0 = quad.rect[0], y0 = quad.rect[1];
  const double x1 = x0 + quad.rect[2], y1 = y0 + quad.rect[3];
  if (!std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(margin)) {
    if (width == 0 || height == 0) return std::nullopt;
    return UiScissor{0, 0, width, height};
  }
  const auto cut = [](double v, std::uint32_t extent) {
    return static_cast<std::uint32_t>(std::clamp(v, 0.0, double(extent)));
  };
  const std::uint32_t left = cut(std::floor(std::min(x0, x1) - margin), width);
  const std::uint32_t right = cut(std::ceil(std::max(x0, x1) + margin), width);
  const std::uint32_t top = cut(std::floor(std::min(y0, y1) - margin), height);
  const std::uint32_t bottom = cut(std::ceil(std::max(y0, y1) + margin), height);
  if (right <= left || bottom <= top) return std::nullopt;
  return UiScissor{left, top, right - left, bottom - top};
}

namespace {

UiScissor joined(const UiScissor& a, const UiScissor& b) {
  const std::uint32_t left = std::min(a.x, b.x), top = std::min(a.y, b.y);
  const std::uint32_t right = std::max(a.x + a.width, b.x + b.width);
  const std::uint32_t bottom = std::max(a.y + a.height, b.y + b.height);
  return {left, top, right - left, bottom - top};
}

std::optional<UiScissor> overlap(const UiScissor& a, const UiScissor& b) {
  const std::uint32_t left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  const std::uint32_t right = std::min(a.x + a.width, b.x + b.width);
  const std::uint32_t bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return std::nullopt;
  return UiScissor{left, top, right - left, bottom - top};
}

}  // namespace

UiQuadRoom ui_quad_room(std::uint64_t quads, std::uint64_t capacity, std::uint64_t max_bytes) {
  const std::uint64_t most = max_bytes / UiPass::kQuadBytes;
  if (quads <= capacity) return {capacity, quads};
  // bit_ceil is defined only up to 2^63; beyond that no buffer could hold the quads anyway.
  const std::uint64_t wanted = quads > (std::uint64_t{1} << 63) ? 0 : std::bit_ceil(quads);
  if (wanted != 0 && wanted <= most) return {wanted, quads};
  const std::uint64_t kept = std::max(capacity, most);
  return {kept, std::min(quads, kept)};
}

// ---------------------------------------------------------------------------------------------
// Construction

std::expected<UiPass, shaders::ShaderError> UiPass::create(Device& device, Queue& queue,
                                                           TextureFormat surface_format,
                                                           std::shared_ptr<qm_ui::UiFonts> fonts,
                                                           std::unique_ptr<qm_engine::App> app,
                                                           UiPassSettings settings) {
  UiPass pass;
  pass.ui_ = std::make_unique<qm_ui::Ui>(std::move(fonts), std::move(settings.clipboard));
  if (settings.prefs_path) pass.ui_->set_prefs(qm_ui::ClientPrefs::load(*settings.prefs_path));

  pass.ui_layout_ = device.create_bind_group_layout(
      {.label = "ui",
       .entries = {{0, ShaderStage::Vertex, BufferBindingLayout{}},
                   {1, ShaderStage::Fragment, TextureBindingLayout{}},
                   {2, ShaderStage::Fragment, SamplerBindingLayout{}}}});
  pass.image_layout_ = device.create_bind_group_layout(
      {.label = "ui image",
       .entries = {{0, ShaderStage::Fragment, TextureBindingLayout{}},
                   {1, ShaderStage::Fragment, SamplerBindingLayout{}}}});
  auto pipeline = pipelines::ui(device, surface_format, pass.ui_layout_, pass.image_layout_);
  // Returning drops the Ui (with the fonts) and the application.
  if (!pipeline) return std::unexpected(std::move(pipeline.error()));
  pass.pipeline_ = std::move(*pipeline);

  pass.atlas_ =
      device.create_texture({.label = "ui atlas",
                             .size = {kAtlasSide, kAtlasSide, 1},
                             .format = TextureFormat::R8Unorm,
                             .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  pass.sampler_ = device.create_sampler({.label = "ui",
                                         .mag_filter = FilterMode::Linear,
                                         .min_filter = FilterMode::Linear,
                                         .mipmap_filter = FilterMode::Nearest,
                                         .lod_min_clamp = 0.0f,
                                         .lod_max_clamp = 32.0f});
  pass.view_buffer_ = device.create_buffer(
      {.label = "ui view", .size = 16, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  pass.ui_group_ = device.create_bind_group({.label = "ui",
                                             .layout = pass.ui_layout_,
                                             .entries = {{0, BufferBinding{pass.view_buffer_}},
                                                         {1, pass.atlas_.create_view()},
                                                         {2, pass.sampler_}}});
  pass.default_image_ =
      upload_image(device, queue, pass.image_layout_, pass.sampler_,
                   {.bytes = {0xFF, 0xFF, 0xFF, 0xFF}, .width = 1, .height = 1, .slot = 0});
  pass.max_quads_bytes_ =
      settings.max_quads_bytes != 0 ? settings.max_quads_bytes : device.limits().max_buffer_size;
  pass.capacity_ =
      std::min<std::uint64_t>(kInitialQuadCapacity, pass.max_quads_bytes_ / kQuadBytes);
  pass.quads_ = device.create_buffer({.label = "ui quads",
                                      .size = pass.capacity_ * kQuadBytes,
                                      .usage = BufferUsage::Vertex | BufferUsage::CopyDst});
  // A box far larger than any view, cut to the area a redraw fills.
  qm_ui::Quad backdrop;
  backdrop.rect = {0, 0, 65536, 65536};
  backdrop.fill = {float(kBackdrop.r), float(kBackdrop.g), float(kBackdrop.b), float(kBackdrop.a)};
  backdrop.fill_end = backdrop.fill;
  backdrop.gradient = {0, 0, 1, 0};
  backdrop.params = {qm_ui::KIND_BOX, 0, 0, 0};
  pass.backdrop_ = device.create_buffer({.label = "ui backdrop",
                                         .size = kQuadBytes,
                                         .usage = BufferUsage::Vertex | BufferUsage::CopyDst});
  queue.write_buffer(pass.backdrop_, 0, std::as_bytes(std::span(&backdrop, 1)));
  pass.prefs_path_ = std::move(settings.prefs_path);
  pass.start_ = std::chrono::steady_clock::now();
  pass.app_ = std::move(app);
  return pass;
}

std::shared_ptr<qm_ui::UiFonts> UiPass::load_fonts(const std::filesystem::path& cooked_dir) {
  auto fonts = std::make_shared<qm_ui::UiFonts>();
  auto manifest = qm_assets::Manifest::load(cooked_dir);
  if (!manifest) {
    QM_WARN(kUiLogTarget, fmt::format("no UI fonts: {}", manifest.error().to_string()));
    return fonts;
  }
  for (const auto& [name, entry] : manifest->assets) {
    if (entry.kind != "font") continue;
    const auto path = manifest->path_of(cooked_dir, name);
    if (!path) {
      QM_WARN(kUiLogTarget, fmt::format("UI font {}: its file {} lies outside the cooked folder",
                                        name, entry.file));
      continue;
    }
    auto container = qm_assets::CookedContainer::open(*path, entry.size);
    if (!container) {
      const auto why = qm_assets::CookedContainer::naming_path(std::move(container).error(), *path);
      QM_WARN(kUiLogTarget, fmt::format("UI font {}: {}", name, why.to_string()));
      continue;
    }
    auto font = qm_assets::FontAsset::parse(*container);
    if (!font) {
      QM_WARN(kUiLogTarget, fmt::format("UI font {}: {}", name, font.error().to_string()));
      continue;
    }
    std::vector<std::uint8_t> bytes(font->font.size());
    if (!bytes.empty()) std::memcpy(bytes.data(), font->font.data(), bytes.size());
    fonts->add_font(std::move(bytes));
  }
  if (fonts->font_count() == 0) {
    QM_WARN(kUiLogTarget, fmt::format("{} holds no UI fonts; cook again", cooked_dir.string()));
  }
  return fonts;
}

BindGroup UiPass::upload_image(Device& device, Queue& queue, const BindGroupLayout& image_layout,
                               const Sampler& sampler, const qm_ui::ImageUpload& upload) {
  const std::uint64_t side = device.limits().max_texture_dimension_2d;
  const bool usable = upload.width != 0 && upload.height != 0 && upload.width <= side &&
                      upload.height <= side &&
                      upload.bytes.size() == std::uint64_t{upload.width} * upload.height * 4u;
  // A picture the texture cannot take is shown as nothing rather than read out of bounds.
  static const std::vector<std::uint8_t> kTransparent(4, 0);
  const std::uint32_t width = usable ? upload.width : 1;
  const std::uint32_t height = usable ? upload.height : 1;
  const std::vector<std::uint8_t>& bytes = usable ? upload.bytes : kTransparent;

  Texture texture =
      device.create_texture({.label = "ui image",
                             .size = {width, height, 1},
                             .format = TextureFormat::Rgba8Unorm,
                             .usage = TextureUsage::TextureBinding | TextureUsage::CopyDst});
  queue.write_texture({.texture = texture}, std::as_bytes(std::span(bytes)),
                      {.offset = 0, .bytes_per_row = width * 4, .rows_per_image = height},
                      {width, height, 1});
  return device.create_bind_group({.label = "ui image",
                                   .layout = image_layout,
                                   .entries = {{0, texture.create_view()}, {1, sampler}}});
}

// ---------------------------------------------------------------------------------------------
// Frames

void UiPass::prepare(Device& device, Queue& queue, const qm_ui::Viewport& viewport) {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const double t = std::chrono::duration<double>(elapsed).count();
  const qm_ui::UiFrame frame = ui_->frame(*app_, viewport, t);
  apply(device, queue, frame, viewport.width, viewport.height);

  if (auto prefs = ui_->take_prefs_change(); prefs && prefs_path_) {
    if (auto saved = prefs->save(*prefs_path_); !saved) {
      QM_WARN(kUiLogTarget, fmt::format("could not save the prefs to {}: {}", prefs_path_->string(),
                                        saved.error().to_string()));
    }
  }
}

void UiPass::apply(Device& device, Queue& queue, const qm_ui::UiFrame& frame, std::uint32_t width,
                   std::uint32_t height) {
  bool changed = !frame.atlas_uploads.empty() || !frame.image_uploads.empty() ||
                 !frame.freed_image_slots.empty();
  // New masks land where no drawn quad samples, but an atlas that was reset may hold other
  // masks under unchanged quads; pictures may change under unchanged quads too.
  if (changed) damage_all();
  for (const qm_ui::AtlasUpload& upload : frame.atlas_uploads) {
    if (upload.width == 0 || upload.height == 0) continue;
    QM_ASSERT(upload.bytes.size() == std::uint64_t{upload.width} * upload.height,
              "an atlas upload of {} x {} carries {} bytes", upload.width, upload.height,
              upload.bytes.size());
    queue.write_texture(
        {.texture = atlas_, .origin = {upload.x, upload.y, 0}},
        std::as_bytes(std::span(upload.bytes)),
        {.offset = 0, .bytes_per_row = upload.width, .rows_per_image = upload.height},
        {upload.width, upload.height, 1});
  }
  for (std::uint32_t slot : frame.freed_image_slots) image_groups_.erase(slot);
  for (const qm_ui::ImageUpload& upload : frame.image_uploads) {
    set_image(upload.slot, upload_image(device, queue, image_layout_, sampler_, upload));
  }

  if (frame.rebuilt) {
    static const std::vector<qm_ui::Quad> kNone;
    const std::vector<qm_ui::Quad>& quads = frame.draw_list ? frame.draw_list->quads : kNone;
    const UiQuadRoom room = ui_quad_room(quads.size(), capacity_, max_quads_bytes_);
    const bool grown = room.capacity != capacity_;
    if (grown) {
      capacity_ = room.capacity;
      quads_ = device.create_buffer({.label = "ui quads",
                                     .size = capacity_ * kQuadBytes,
                                     .usage = BufferUsage::Vertex | BufferUsage::CopyDst});
    }
    if (room.drawn < quads.size() && !warned_quad_room_) {
      warned_quad_room_ = true;
      QM_WARN(kUiLogTarget,
              "the UI has more quads than the largest buffer holds; the rest are not drawn",
              {"quads", quads.size()}, {"drawn", room.drawn});
    }
    const std::span<const qm_ui::Quad> drawn(quads.data(), static_cast<std::size_t>(room.drawn));
    next_batches_.clear();
    if (frame.draw_list) {
      for (qm_ui::UiDrawBatch batch : frame.draw_list->batches) {
        if (batch.first >= room.drawn) break;
        batch.end = static_cast<std::uint32_t>(std::min<std::uint64_t>(batch.end, room.drawn));
        next_batches_.push_back(batch);
      }
    }
    // A rebuild often paints exactly what is on screen already (a poll that found nothing, a
    // kept layout): then the buffer keeps its quads and the frame counts as unchanged. When
    // only some quads changed, only their pixels did.
    bool differs = grown || next_batches_ != batches_ || drawn.size() != shown_quads_.size();
    if (differs) {
      damage_all();
    } else {
      for (std::size_t i = 0; i < drawn.size(); ++i) {
        if (drawn[i] == shown_quads_[i]) continue;
        differs = true;
        if (damaged_whole_) break;
        if (auto was = ui_quad_bounds(shown_quads_[i], width, height)) damage(*was);
        if (auto is = ui_quad_bounds(drawn[i], width, height)) damage(*is);
      }
    }
    if (differs) {
      if (!drawn.empty()) queue.write_buffer(quads_, 0, std::as_bytes(drawn));
      shown_quads_.assign(drawn.begin(), drawn.end());
      batches_.swap(next_batches_);
      changed = true;
    }
  }

  if (view_size_[0] != width || view_size_[1] != height) {
    changed = true;
    damage_all();
    view_size_ = {width, height};
    const std::array<float, 4> view{static_cast<float>(width), static_cast<float>(height), 0.0f,
                                    0.0f};
    queue.write_buffer(view_buffer_, 0, std::as_bytes(std::span(view)));
  }
  changed_ = changed;
}

void UiPass::damage_all() {
  damaged_whole_ = true;
  damage_.reset();
}

void UiPass::damage(const UiScissor& area) {
  if (!damaged_whole_) damage_ = damage_ ? joined(*damage_, area) : area;
}

std::optional<UiScissor> UiPass::take_damage() {
  const auto [width, height] = view_size_;
  std::optional<UiScissor> taken = damage_;
  if (damaged_whole_) {
    taken =
        width != 0 && height != 0 ? std::optional(UiScissor{0, 0, width, height}) : std::nullopt;
  }
  damaged_whole_ = false;
  damage_.reset();
  return taken;
}

void UiPass::draw(RenderPassEncoder& pass) const {
  if (batches_.empty()) return;
  draw_batches(pass, nullptr);
}

void UiPass::draw_within(RenderPassEncoder& pass, const UiScissor& area) const {
  const auto [width, height] = view_size_;
  const auto within = overlap(area, {0, 0, width, height});
  if (!within) return;
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, ui_group_);
  pass.set_bind_group(1, default_image_);
  pass.set_vertex_buffer(0, backdrop_);
  pass.set_scissor_rect(within->x, within->y, within->width, within->height);
  pass.draw(6, 1, 0, 0);
  draw_batches(pass, &*within);
}

void UiPass::draw_batches(RenderPassEncoder& pass, const UiScissor* within) const {
  pass.set_pipeline(pipeline_);
  pass.set_bind_group(0, ui_group_);
  pass.set_vertex_buffer(0, quads_);
  const auto [width, height] = view_size_;
  for (const qm_ui::UiDrawBatch& batch : batches_) {
    auto scissor = ui_scissor(batch, width, height);
    if (scissor && within) scissor = overlap(*scissor, *within);
    if (!scissor || batch.end <= batch.first) continue;
    const BindGroup* group = nullptr;
    if (batch.image_tag == 1) group = image(batch.image_slot);
    pass.set_bind_group(1, group ? *group : default_image_);
    pass.set_scissor_rect(scissor->x, scissor->y, scissor->width, scissor->height);
    pass.draw(6, batch.end - batch.first, 0, batch.first);
  }
  pass.set_scissor_rect(0, 0, width, height);
}

BindGroup UiPass::image_bind_group(Device& device, const TextureView& view) const {
  return device.create_bind_group(
      {.label = "ui image", .layout = image_layout_, .entries = {{0, view}, {1, sampler_}}});
}

void UiPass::set_image(std::uint32_t slot, BindGroup group) {
  changed_ = true;
  damage_all();
  image_groups_.insert_or_assign(slot, std::move(group));
}

const BindGroup* UiPass::image(std::uint32_t slot) const {
  auto it = image_groups_.find(slot);
  return it == image_groups_.end() ? nullptr : &it->second;
}

}  // namespace qm_render
