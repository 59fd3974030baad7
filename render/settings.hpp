#pragma once
// The renderer's settings record, the errors of its construction and frames, and the choices
// construction makes from the settings and from what the adapter and the surface offer. All of
// it is pure: nothing here touches a device, so the sanitizer tree tests it too. The GPU
// layer's enumerations are used as plain values only.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "assets/container.hpp"
#include "base/error.hpp"
#include "engine/renderer.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/capture/frames.hpp"
#include "render/capture/script.hpp"
#include "render/capture/settings.hpp"
#include "render/modes.hpp"
#include "render/post_settings.hpp"
#include "render/scene/geometry_plan.hpp"
#include "render/shaders.hpp"
#include "render/space.hpp"

namespace qm_render {

// ---------------------------------------------------------------------------------------------
// Settings

// Handed whole to the sun shadows of a loaded scene.
struct ShadowSettings {
  std::array<float, 4> cascade_splits{12.0f, 32.0f, 80.0f, 200.0f};  // metres
  std::uint64_t cascades = 4;
  std::uint64_t shadow_size = 2048;  // texels per side of each cascade
  ShadowMode shadows = ShadowMode::On;
  bool shadow_cache = true;

  bool operator==(const ShadowSettings&) const = default;
};

// Which GPU backends the instance may use. The engine reads the field as a plain number when
// it creates the instance: 0 and 2 mean Vulkan on this platform, 1 and 3 are refused there.
struct GpuBackendChoice {
  enum Value : std::uint8_t { Auto = 0, Dx12 = 1, Vulkan = 2, Metal = 3 };
};

// The backend set's name in the Adapter error ("vulkan").
std::string_view backend_name(qm_engine::GpuBackend backend);

// What the renderer shows. The variant and field names are the capture script's.
namespace choice {
struct Triangle {
  bool operator==(const Triangle&) const = default;
};
// Only a cleared surface, the UI and the overlay: the launcher's windows.
struct Blank {
  bool operator==(const Blank&) const = default;
};
struct Stress {
  std::uint32_t draws = 0;
  capture::StressPath path = capture::StressPath::Direct;
  bool operator==(const Stress&) const = default;
};
struct Cooked {
  std::string area{};
  bool operator==(const Cooked&) const = default;
};
struct Region {
  std::string asset{};
  bool operator==(const Region&) const = default;
};
struct Crowd {
  std::string asset{};
  std::uint32_t characters = 0;
  bool operator==(const Crowd&) const = default;
};
struct Lineup {
  std::string asset{};
  std::vector<capture::LineupCell> cells{};
  bool operator==(const Lineup&) const = default;
};
struct Space {
  qm_render::Space space{};
  bool operator==(const Space&) const = default;
};
}  // namespace choice

// Kinds in declared order.
using SceneChoice = std::variant<choice::Triangle, choice::Blank, choice::Stress, choice::Cooked,
                                 choice::Region, choice::Crowd, choice::Lineup, choice::Space>;
// The kind's name ("Triangle", "Space").
std::string_view scene_kind(const SceneChoice& scene);

// A scripted capture run; its `target` is where stills or a clip go.
using CaptureConfig = capture::CaptureSettings;

// The cooked data folder of a development checkout, fixed at build time.
std::filesystem::path default_cooked_dir();

// The renderer's settings, read once by construction. Members that construction only hands
// on to the scene, the lighting or the water keep their types and defaults here; the code that
// reads them gives them their meaning.
struct RenderConfig {
  std::optional<CaptureConfig> capture{};
  SceneChoice scene{choice::Triangle{}};
  std::filesystem::path cooked_dir = default_cooked_dir();
  std::optional<std::filesystem::path> frames_csv{};  // the frame-times file
  std::optional<std::filesystem::path> prefs_path{};  // the client preferences file
  std::optional<float> hud_scale{};                   // replaces the preferences' HUD scale
  std::uint8_t backend = GpuBackendChoice::Auto;
  bool mailbox = false;  // ask for mailbox presentation
  bool show_overlay = true;
  bool array_textures = false;  // force the texture table into array-texture mode
  bool cpu_submission = false;  // the scene builds its draws on the CPU
  std::uint8_t particles = 2;   // the particle level; 0: no particle pass
  bool scene_draw_flag = false;
  PostSettings post{};
  ShadowSettings shadow{};
  std::pair<std::uint32_t, bool> water{1, true};
  double start_minutes = 720.0;  // time of day at start, minutes after midnight
  double day_speed = 0.0;        // 0: the time of day stands still
  double load_reach = 128.0;     // of a streamed space
  std::optional<std::uint64_t> scene_value{};
  std::array<std::uint64_t, 2> lights{16, 4};
  std::tuple<std::uint8_t, std::uint8_t, std::uint32_t> tuning{0, 1, 48};
  std::uint32_t point_shadow_texels = 256;  // side of one point-shadow cube face
  std::optional<float> area_size{};
  std::array<float, 2> light_spread{60.0f, 0.7f};
  std::pair<SpaceGround, std::uint8_t> environment{SpaceGround::PlanetaryFlat, 0};
  float lod_pixels = 1.0f;  // level-of-detail threshold
  std::array<float, 3> view_ranges{30.0f, 60.0f, 60.0f};
  // The view level every character takes (read as at most 2); none: by the viewer's distance.
  std::optional<std::uint64_t> character_level{};
  std::array<float, 2> ring_distances{30.0f, 60.0f};  // the near and mid animation rings, metres
  bool prepass = true;                                // the scene draws a depth prepass
  bool prepass_flag = true;

  bool operator==(const RenderConfig&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Errors

// The error of the cooked scene, region and character loaders.
class CookedError {
 public:
  struct Asset {
    qm_assets::AssetError error;
  };
  struct Mesh {
    std::string id;
    scene::GeometryError source;
  };
  struct Shader {
    shaders::ShaderError error;
  };
  struct NoBc {};
  struct NotCooked {
    std::string asset;
  };
  struct Characters {
    std::string text;
  };
  std::variant<Asset, Mesh, Shader, NoBc, NotCooked, Characters> value;

  // "{asset} isn't cooked; run qm-cooker cook --all", ...
  std::string to_string() const;
  // The texts of the errors this one wraps, outermost first; empty when it wraps none.
  std::vector<std::string> causes() const;
};

// The one error of the renderer's construction and frames.
class RenderError {
 public:
  struct Surface {
    std::string cause;
  };
  struct Adapter {
    std::string backends;
    qm::Error source;
  };
  struct Device {
    qm::Error source;
  };
  struct NoSurfaceFormat {};
  struct Shader {
    shaders::ShaderError error;
  };
  struct FramesCsv {
    std::filesystem::path path;
    std::error_code source;
  };
  struct NoReadback {};
  struct Readback {
    capture::ClipError error;
  };
  struct Cooked {
    CookedError error;
  };

  std::variant<Surface, Adapter, Device, NoSurfaceFormat, Shader, FramesCsv, NoReadback, Readback,
               Cooked>
      value;

  // "no adapter for vulkan: ...", "the cooked scene: ...": the variant's one line, which
  // already carries the text of the error it wraps.
  std::string to_string() const;
  // The texts of the errors this one wraps, outermost first; empty when it wraps none.
  std::vector<std::string> causes() const;
};

// The error with which the world's region loads report an asset they failed to get.
struct MissingCooked {
  // The cooked set lacks the asset.
  struct NotCooked {
    std::string asset;
  };
  // Any other failure: what was being done, and the error's own text.
  struct Failed {
    std::string text;
    std::string error;
  };
  std::variant<NotCooked, Failed> value;

  // "{asset} isn't cooked", or "{text}: {error}"
  std::string to_string() const;
};

// ---------------------------------------------------------------------------------------------
// Choices of construction

// `samples`, and TAA only without multisampling.
struct SamplePair {
  std::uint32_t samples = 1;
  bool taa = false;
  bool operator==(const SamplePair&) const = default;
};
SamplePair sample_pair(const PostSettings& post);

// The format the surface is configured with, the sRGB view the frame draws through, and the
// configuration's list of view formats.
struct SurfaceFormatChoice {
  qm_gpu::TextureFormat format = qm_gpu::TextureFormat::Undefined;
  qm_gpu::TextureFormat view_format = qm_gpu::TextureFormat::Undefined;
  std::vector<qm_gpu::TextureFormat> view_formats{};
  bool operator==(const SurfaceFormatChoice&) const = default;
};
// The first offered format that is not sRGB, else the first one; none when nothing is offered.
std::optional<SurfaceFormatChoice> choose_surface_format(
    std::span<const qm_gpu::TextureFormat> offered);
// Whether the format is an sRGB one, and its sRGB form (the format itself when it has none).
bool is_srgb(qm_gpu::TextureFormat format);
qm_gpu::TextureFormat srgb_form(qm_gpu::TextureFormat format);

struct PresentChoice {
  qm_gpu::PresentMode mode = qm_gpu::PresentMode::Fifo;
  bool mailbox_missing = false;  // mailbox was asked for and is not offered: warn once
  bool operator==(const PresentChoice&) const = default;
};
PresentChoice choose_present_mode(bool mailbox, std::span<const qm_gpu::PresentMode> offered);
// "Fifo", "FifoRelaxed", "Immediate", "Mailbox": the present mode's name in the trace's rig
// block and the debug overlay.
std::string_view present_mode_name(qm_gpu::PresentMode mode);

// Render attachment, plus copy source when the frames are read back; NoReadback when the
// surface cannot be a copy source then.
std::expected<qm_gpu::TextureUsages, RenderError> surface_usage(bool read_back,
                                                                qm_gpu::TextureUsages offered);
// Whether a configuration reads its frames back: a capture run whose target is not None.
bool reads_back(const std::optional<CaptureConfig>& capture);

// The first offered alpha mode; opaque when none is offered.
qm_gpu::CompositeAlphaMode choose_alpha_mode(std::span<const qm_gpu::CompositeAlphaMode> offered);

// The texture table's binding array holds this many textures.
inline constexpr std::uint32_t kBindingArrayTextures = 1024;
// Array textures when forced, when the device has no binding arrays, or when its per-stage
// binding-array limit is below the table's size.
TextureTableMode choose_texture_path(bool forced, bool binding_arrays,
                                     std::uint32_t binding_array_limit);

// The scene's rows: window height × render scale rounded to the nearest whole number (through
// a saturating conversion, so NaN gives 0), clamped to 1 .. max(window height, 1).
float scene_render_height(std::uint32_t window_height, float render_scale);

// The vertical field of view of every scene view, 40 degrees.
inline constexpr float kFieldOfViewY = 0.6981317f;

// What every scene constructor and loader receives, built once by construction.
struct SceneSettings {
  std::optional<std::uint64_t> scene_value{};
  SamplePair samples{};
  std::pair<std::uint32_t, bool> water{};
  ShadowSettings shadow{};
  float render_height = 1.0f;  // rows
  float fov_y = kFieldOfViewY;
  std::array<std::uint64_t, 2> lights{};
  std::tuple<std::uint8_t, std::uint8_t, std::uint32_t> tuning{};
  std::uint32_t point_shadow_texels = 256;
  std::optional<float> area_size{};
  std::array<float, 2> light_spread{};
  std::pair<SpaceGround, std::uint8_t> environment{};
  std::optional<float> scale = 1.0f;
  std::optional<float> second{};
  float lod_pixels = 1.0f;
  std::array<float, 3> view_ranges{};
  std::optional<std::uint64_t> character_level{};
  std::array<float, 2> ring_distances{30.0f, 60.0f};
  TextureTableMode texture_path = TextureTableMode::ArrayTextures;
  bool cpu_submission = false;
  bool prepass = true;
  bool prepass_flag = true;

  bool operator==(const SceneSettings&) const = default;
};
SceneSettings scene_settings(const RenderConfig& config, std::uint32_t window_height,
                             TextureTableMode texture_path);

}  // namespace qm_render
