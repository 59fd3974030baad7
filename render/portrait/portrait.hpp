#pragma once
// The dialogue portrait: one speaking character's head and shoulders, dressed from its look,
// posed, given a moving face, drawn into a square four-sample target of its own with a fixed
// camera and studio lighting, and resolved into a straight-alpha image that the UI shows as
// image 0xFFFFFFFF. It uses none of the scene's lights, shadows or frame targets. Render
// thread only; the host shares only the `PortraitSource`.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "assets/container.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/capture/script.hpp"
#include "render/characters/look.hpp"
#include "render/math.hpp"
#include "render/portrait/face.hpp"
#include "render/portrait/subject.hpp"
#include "render/seams/portrait.hpp"
#include "render/shaders.hpp"

namespace qm_render {

// Who speaks and how they look, as the host writes it.
struct PortraitSpeaker {
  std::string speaker{};     // the caches are keyed by it and the warning names it
  capture::Worn worn{};      //
  std::string expression{};  // a face::library name; any other text talks plainly
  std::uint32_t size = 0;    // edge of the square image in pixels, clamped to 64 ... 1,024
  std::uint8_t side = 1;     // camera side 0 to 3; 1 is the front
  bool operator==(const PortraitSpeaker&) const = default;
};

struct PortraitRequest {
  std::optional<PortraitSpeaker> speaker{};  // none while nobody speaks
  bool keep_subjects = true;                 // false empties both caches at every draw
};

// The request shared between the host and the renderer. Lock `mutex` only to read or write
// `request`, never across other work.
struct PortraitSource {
  std::mutex mutex;
  PortraitRequest request{};
};

namespace portrait {

// The 80-byte "portrait stage" uniform.
struct Stage {
  math::Mat4 view_proj{};      // column-major
  std::array<float, 4> eye{};  // eye x, y, z, 1
};
static_assert(sizeof(Stage) == 80);

// The fixed camera of `side` (0 to 3; 1 is the front, 3 behind). Any other side is drawn
// from the front.
Stage stage_for(std::uint8_t side);

// The bind-group layouts "portrait stage" (the stage uniform, the palette) and "portrait
// resolve" (the four-sample frame).
qm_gpu::BindGroupLayout stage_layout(qm_gpu::Device& device);
qm_gpu::BindGroupLayout resolve_layout(qm_gpu::Device& device);

// The edge of the targets for a requested size.
std::uint32_t target_edge(std::uint32_t size);

class PortraitRenderer final : public Portrait {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The two layouts ("portrait stage", "portrait resolve"), the two pipelines and the stage
  // buffer. Assets are read at the first build, from `cooked_dir`.
  static std::expected<std::unique_ptr<PortraitRenderer>, shaders::ShaderError> create(
      qm_gpu::Device& device, std::shared_ptr<PortraitSource> source,
      std::filesystem::path cooked_dir, const shaders::ShaderTables& tables = {},
      Clock clock = std::chrono::steady_clock::now);

  // Renders this frame's portrait; gives the image's UI view when this call made the targets.
  std::optional<qm_gpu::TextureView> draw(qm_gpu::Device& device, qm_gpu::Queue& queue,
                                          qm_gpu::CommandEncoder& encoder) override;

  // What the draws left behind, for tests and the debug overlay.
  std::optional<std::uint32_t> edge() const;                       // of the targets
  std::optional<qm_gpu::Texture> image() const;                    // the resolved image
  std::optional<float> face_time(std::string_view speaker) const;  // of a built entry
  std::optional<std::string> entry_expression(std::string_view speaker) const;
  std::size_t builds() const { return builds_; }  // successful ones

 private:
  struct Targets {
    qm_gpu::Texture frame_texture, depth_texture, image_texture;
    qm_gpu::TextureView frame, depth, render_view, ui_view;
    qm_gpu::BindGroup resolve;
    std::uint32_t edge = 0;
  };
  struct Loaded {
    qm_assets::CookedContainer set;
    characters::look::Wardrobe wardrobe;
  };
  struct Entry {
    PortraitSubject subject;
    std::string expression;
    FaceLibrary library;
    qm_gpu::Buffer positions, vertices, indices, palette;
    qm_gpu::BindGroup stage;
    float face_time = 0;
  };

  PortraitRenderer() = default;
  void make_targets(qm_gpu::Device& device, std::uint32_t edge);
  const Loaded* assets();
  std::expected<PortraitSubject, std::string> build_subject(const capture::Worn& worn);
  Entry upload(qm_gpu::Device& device, PortraitSubject subject, const std::string& expression);
  void draw_entry(qm_gpu::Queue& queue, qm_gpu::CommandEncoder& encoder, Entry& entry,
                  const PortraitSpeaker& request, float dt);

  std::filesystem::path cooked_dir_;
  std::variant<std::monostate, std::unique_ptr<Loaded>, std::string> assets_;
  std::optional<Targets> targets_;
  std::optional<std::chrono::steady_clock::time_point> last_draw_;
  std::shared_ptr<PortraitSource> source_;
  qm_gpu::BindGroupLayout stage_layout_, resolve_layout_;
  qm_gpu::RenderPipeline portrait_pipeline_, resolve_pipeline_;
  qm_gpu::Buffer stage_buffer_;
  std::unordered_map<std::string, Entry> subjects_;
  std::unordered_map<std::string, capture::Worn> failures_;
  std::unordered_set<std::uint32_t> sides_warned_;
  Clock clock_;
  std::size_t builds_ = 0;
};

}  // namespace portrait
}  // namespace qm_render
