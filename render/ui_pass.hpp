#pragma once
// The UI pass: owns the toolkit's `Ui` and the application that fills it, runs the UI frame,
// moves what the frame produced (atlas rectangles, pictures, quads) into GPU buffers and
// textures, and draws the quads over the surface with the "ui" program. It also reads the
// client preferences into the `Ui` when it is made and saves them whenever the UI changes them.
//
// Per frame, on the render thread: `ui().set_anchors(...)`, then `prepare`, then (optionally
// `set_image(kPortraitSlot, ...)`) and `draw` inside a render pass "ui" that the caller began
// on the surface view in the surface's own format, loading and storing its colour, no depth.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/renderer.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/shaders.hpp"
#include "ui/ui.hpp"

namespace qm_render {

inline constexpr std::string_view kUiLogTarget = "qm_render::ui";

// What the pass takes besides the device, the fonts and the application.
struct UiPassSettings {
  // The client preferences file; without one the preferences are neither read nor written.
  std::optional<std::filesystem::path> prefs_path{};
  // The clipboard the UI copies to and pastes from; without one it keeps copied text itself.
  std::unique_ptr<qm_ui::Clipboard> clipboard{};
  // The largest "ui quads" buffer in bytes; 0 takes the device's `max_buffer_size`.
  std::uint64_t max_quads_bytes = 0;
};

// A scissor rectangle in whole physical pixels.
struct UiScissor {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const UiScissor&) const = default;
};

// The batch's clip cut to a surface of `width` × `height`; none when nothing of it is left.
std::optional<UiScissor> ui_scissor(const qm_ui::UiDrawBatch& batch, std::uint32_t width,
                                    std::uint32_t height);

// The whole pixels a quad's drawing can touch (its rectangle, the antialiased edge or the
// blur's reach, and a pixel of slack), cut to a `width` × `height` view; none when nothing of
// it is left. A quad whose numbers are not finite may touch anything: the whole view.
std::optional<UiScissor> ui_quad_bounds(const qm_ui::Quad& quad, std::uint32_t width,
                                        std::uint32_t height);

// How the quads buffer answers a rebuild of `quads` quads.
struct UiQuadRoom {
  std::uint64_t capacity = 0;  // quads the buffer holds after the rebuild
  std::uint64_t drawn = 0;     // quads of the rebuild that are written and drawn
};
// The smallest power of two ≥ `quads` when the buffer must grow, never shrinking; when that
// would pass `max_bytes`, the most whole quads `max_bytes` holds, and only those are drawn.
UiQuadRoom ui_quad_room(std::uint64_t quads, std::uint64_t capacity, std::uint64_t max_bytes);

class UiPass {
 public:
  // What lies under the UI where nothing else is drawn: the cleared surface of a screen that
  // only the UI draws.
  static constexpr qm_gpu::Color kBackdrop{0.0, 0.0, 0.0, 1.0};
  static constexpr std::uint32_t kInitialQuadCapacity = 256;
  static constexpr std::uint64_t kQuadBytes = 160;
  static constexpr std::uint32_t kAtlasSide = 2048;
  // The slot the renderer stores the portrait's bind group under.
  static constexpr std::uint32_t kPortraitSlot = 0xFFFFFFFF;

  // Builds the `Ui` from `fonts`, loads the preferences when a path is given, and makes the
  // pipeline and the pass's GPU objects. On an error the application and the fonts are dropped.
  static std::expected<UiPass, shaders::ShaderError> create(qm_gpu::Device& device,
                                                            qm_gpu::Queue& queue,
                                                            qm_gpu::TextureFormat surface_format,
                                                            std::shared_ptr<qm_ui::UiFonts> fonts,
                                                            std::unique_ptr<qm_engine::App> app,
                                                            UiPassSettings settings = {});

  // The fonts of every "font" asset the cooked folder's manifest lists. Never fails: what is
  // missing is logged (target qm_render::ui) and gives fewer or no fonts.
  static std::shared_ptr<qm_ui::UiFonts> load_fonts(const std::filesystem::path& cooked_dir);

  // A "ui image" texture and bind group for one picture. A picture with a zero side, with bytes
  // that are not width × height × 4, or larger than the device's largest 2-D texture becomes
  // a transparent 1 × 1 texture.
  static qm_gpu::BindGroup upload_image(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                        const qm_gpu::BindGroupLayout& image_layout,
                                        const qm_gpu::Sampler& sampler,
                                        const qm_ui::ImageUpload& upload);

  // Once per frame, after the frame's input and anchors and before the "ui" render pass.
  void prepare(qm_gpu::Device& device, qm_gpu::Queue& queue, const qm_ui::Viewport& viewport);
  // What `prepare` does with a UI frame: atlas rectangles, freed and new pictures, the quads
  // and batches of a rebuild, and the view size. Exposed so that a draw list made by hand can
  // be drawn (tests, tools).
  void apply(qm_gpu::Device& device, qm_gpu::Queue& queue, const qm_ui::UiFrame& frame,
             std::uint32_t width, std::uint32_t height);
  // Records the batches into the caller's "ui" render pass; nothing without batches.
  void draw(qm_gpu::RenderPassEncoder& pass) const;
  // The part of the view whose pixels may differ from what the last `draw` or `draw_within`
  // after the previous call drew: none when no pixel does; the whole view at first and after
  // a change of size, atlas masks, pictures or batches; else the bounds of the quads that
  // changed, as they were and as they are.
  std::optional<UiScissor> take_damage();
  // Draws only `area` of the view over a target that holds the last frame drawn: the area is
  // filled with the backdrop, then every batch is drawn cut to it. Together with
  // `take_damage` this gives the same pixels as `draw` over a target cleared to the backdrop.
  void draw_within(qm_gpu::RenderPassEncoder& pass, const UiScissor& area) const;
  // Whether the last `prepare` or `apply` (or a `set_image` after it) changed what `draw`
  // draws: pictures or atlas masks, quads or batches, the view size.
  bool changed() const { return changed_; }

  // A "ui image" bind group of `view` with the pass's layout and sampler (the portrait's).
  qm_gpu::BindGroup image_bind_group(qm_gpu::Device& device, const qm_gpu::TextureView& view) const;
  // Stores `group` under `slot`, releasing the one it replaces.
  void set_image(std::uint32_t slot, qm_gpu::BindGroup group);
  // The bind group stored under `slot`, if any.
  const qm_gpu::BindGroup* image(std::uint32_t slot) const;

  qm_ui::Ui& ui() { return *ui_; }
  const qm_ui::Ui& ui() const { return *ui_; }
  qm_engine::App& app() { return *app_; }
  const std::optional<std::filesystem::path>& prefs_path() const { return prefs_path_; }

  const qm_gpu::BindGroupLayout& image_layout() const { return image_layout_; }
  const qm_gpu::Sampler& sampler() const { return sampler_; }
  const qm_gpu::Buffer& quads_buffer() const { return quads_; }
  const qm_gpu::Buffer& view_buffer() const { return view_buffer_; }
  std::uint64_t quad_capacity() const { return capacity_; }
  const std::vector<qm_ui::UiDrawBatch>& batches() const { return batches_; }
  std::array<std::uint32_t, 2> view_size() const { return view_size_; }

 private:
  UiPass() = default;
  void damage_all();
  void damage(const UiScissor& area);
  void draw_batches(qm_gpu::RenderPassEncoder& pass, const UiScissor* within) const;

  std::unique_ptr<qm_ui::Ui> ui_;
  std::vector<qm_ui::UiDrawBatch> batches_;
  std::vector<qm_ui::UiDrawBatch> next_batches_;  // a rebuild's, kept for its capacity
  std::vector<qm_ui::Quad> shown_quads_;          // what the quads buffer holds
  qm_gpu::RenderPipeline pipeline_;
  qm_gpu::BindGroupLayout ui_layout_;
  qm_gpu::BindGroupLayout image_layout_;
  qm_gpu::BindGroup ui_group_;
  qm_gpu::Sampler sampler_;
  qm_gpu::Texture atlas_;
  std::map<std::uint32_t, qm_gpu::BindGroup> image_groups_;
  qm_gpu::BindGroup default_image_;
  qm_gpu::Buffer view_buffer_;
  qm_gpu::Buffer quads_;
  std::uint64_t capacity_ = 0;
  std::uint64_t max_quads_bytes_ = 0;
  bool warned_quad_room_ = false;
  bool changed_ = true;
  // What changed since `take_damage`: the whole view, or the union of `damage_`.
  bool damaged_whole_ = true;
  std::optional<UiScissor> damage_;
  qm_gpu::Buffer backdrop_;  // one box quad in the backdrop's colour, larger than any view
  std::array<std::uint32_t, 2> view_size_{0, 0};
  std::optional<std::filesystem::path> prefs_path_;
  std::chrono::steady_clock::time_point start_;
  std::unique_ptr<qm_engine::App> app_;
};

}  // namespace qm_render
