/*
 * Turns renderer settings and what the adapter and surface offer into construction choices, and
 * turns the renderer's error variants into text. Each error's to_string gives one line, and its
 * causes() gives the texts of the errors it wraps, outermost first. The helpers in the anonymous
 * namespace walk shader errors and qm::Error chains for causes(). The choice functions are pure:
 * each takes plain values or spans of offered enumerators and returns a choice. scene_settings
 * gathers a RenderConfig, the window height and the chosen texture path into the SceneSettings
 * that every scene receives.
 */
#include "render/settings.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "base/overloaded.hpp"

namespace qm_render {

using qm_gpu::CompositeAlphaMode;
using qm_gpu::PresentMode;
using qm_gpu::TextureFormat;
using qm_gpu::TextureUsage;
using qm_gpu::TextureUsages;

namespace {
// The chain of a shader error: the I/O error of a file that could not be read.
void add_shader_causes(const shaders::ShaderError& error, std::vector<std::string>& out) {
  // Only a Read error carries an I/O cause, so only it adds a line; the other kinds add nothing,
  // and their chain ends with the shader error's own text.
  if (error.kind() == shaders::ShaderError::Kind::Read) out.push_back(error.source().message());
}

void add_error_chain(const qm::Error& error, std::vector<std::string>& out) {
  // Pushes the error itself first, then follows cause() until it returns null, so an error
  // wrapping one cause yields two lines, outermost first.
  for (const qm::Error* e = &error; e != nullptr; e = e->cause()) out.push_back(e->to_string());
}
}  // namespace

std::string_view backend_name(qm_engine::GpuBackend backend) {
  switch (backend) {
    case qm_engine::GpuBackend::Direct3D12: return "dx12";
    case qm_engine::GpuBackend::Vulkan: return "vulkan";
    case qm_engine::GpuBackend::Metal: return "metal";
  }
  // Reached only for a value outside the three enumerators, since every case returns.
  return "unknown";
}

std::string_view scene_kind(const SceneChoice& scene) {
  // The array is sized by the variant's count of alternatives and indexed by index(), so the names
  // must stay in the order of SceneChoice's alternatives; index 7 is Space.
  static constexpr std::array<std::string_view, std::variant_size_v<SceneChoice>> kNames = {
      "Triangle", "Blank", "Stress", "Cooked", "Region", "Crowd", "Lineup", "Space"};
  return kNames[scene.index()];
}

std::filesystem::path default_cooked_dir() {
  // QM_RENDER_SOURCE_DIR is fixed when the code is built; the relative tail is appended without
  // normalising, so the path keeps its .. segments.
  return std::filesystem::path(QM_RENDER_SOURCE_DIR) / "../../.local/cooker/cooked";
}

// ---------------------------------------------------------------------------------------------
// Errors

std::string CookedError::to_string() const {
  // Asset and Shader give the wrapped error's text with no prefix, while Mesh prefixes the mesh
  // id.
  return std::visit(
      qm::Overloaded{
          [](const Asset& e) { return e.error.to_string(); },
          [](const Mesh& e) { return fmt::format("{}: {}", e.id, e.source.to_string()); },
          [](const Shader& e) { return e.error.to_string(); },
          [](const NoBc&) {
            return std::string(
                "this adapter can't sample BC textures, which every cooked texture is");
          },
          [](const NotCooked& e) {
            return fmt::format("{} isn't cooked; run qm-cooker cook --all", e.asset);
          },
          [](const Characters& e) { return fmt::format("characters: {}", e.text); },
      },
      value);
}

std::vector<std::string> CookedError::causes() const {
  std::vector<std::string> out;
  // NoBc, NotCooked and Characters wrap no error and fall to the generic lambda, which leaves the
  // list empty; the other variants push the wrapped error's text first.
  std::visit(qm::Overloaded{
                 [&](const Asset& e) { out.push_back(e.error.to_string()); },
                 [&](const Mesh& e) { out.push_back(e.source.to_string()); },
                 [&](const Shader& e) {
                   out.push_back(e.error.to_string());
                   add_shader_causes(e.error, out);
                 },
                 [](const auto&) {},
             },
             value);
  return out;
}

std::string RenderError::to_string() const {
  return std::visit(
      qm::Overloaded{
          [](const Surface& e) { return fmt::format("could not create the surface: {}", e.cause); },
          [](const Adapter& e) {
            return fmt::format("no adapter for {}: {}", e.backends, e.source.to_string());
          },
          [](const Device& e) {
            return fmt::format("could not create the device: {}", e.source.to_string());
          },
          [](const NoSurfaceFormat&) {
            return std::string("the surface reports no formats for this adapter");
          },
          [](const Shader& e) { return e.error.to_string(); },
          [](const FramesCsv& e) {
            return fmt::format("could not write the frame CSV {}: {}", e.path.string(),
                               e.source.message());
          },
          [](const NoReadback&) {
            return std::string(
                "the surface can't be read back on this adapter, so there are no images or clip");
          },
          [](const Readback& e) { return e.error.to_string(); },
          [](const Cooked& e) { return fmt::format("the cooked scene: {}", e.error.to_string()); },
      },
      value);
}

std::vector<std::string> RenderError::causes() const {
  std::vector<std::string> out;
  // Surface and FramesCsv push a single text; NoSurfaceFormat and NoReadback wrap nothing and fall
  // to the generic lambda, which leaves the list empty.
  std::visit(qm::Overloaded{
                 [&](const Surface& e) { out.push_back(e.cause); },
                 [&](const Adapter& e) { add_error_chain(e.source, out); },
                 [&](const Device& e) { add_error_chain(e.source, out); },
                 [&](const Shader& e) {
                   out.push_back(e.error.to_string());
                   add_shader_causes(e.error, out);
                 },
                 [&](const FramesCsv& e) { out.push_back(e.source.message()); },
                 [&](const Readback& e) { out.push_back(e.error.to_string()); },
                 [&](const Cooked& e) {
                   // The cooked error's own line comes first, and its causes are moved in after
                   // it, which keeps the outermost-first order across both layers.
                   out.push_back(e.error.to_string());
                   for (std::string& c : e.error.causes()) out.push_back(std::move(c));
                 },
                 [](const auto&) {},
             },
             value);
  return out;
}

std::string MissingCooked::to_string() const {
  return std::visit(qm::Overloaded{
                        [](const NotCooked& e) { return fmt::format("{} isn't cooked", e.asset); },
                        [](const Failed& e) { return fmt::format("{}: {}", e.text, e.error); },
                    },
                    value);
}

// ---------------------------------------------------------------------------------------------
// Choices

SamplePair sample_pair(const PostSettings& post) {
  // TAA survives only at one sample: samples 4 with taa set gives {4, false}, and samples 1 with
  // taa set gives {1, true}.
  return {.samples = post.samples, .taa = post.samples == 1 && post.taa};
}

bool is_srgb(TextureFormat format) {
  switch (format) {
    // Only the three sRGB forms that srgb_form produces count as sRGB; every other format is
    // treated as plain.
    case TextureFormat::Rgba8UnormSrgb:
    case TextureFormat::Bgra8UnormSrgb:
    case TextureFormat::Bc7RgbaUnormSrgb: return true;
    default: return false;
  }
}

TextureFormat srgb_form(TextureFormat format) {
  switch (format) {
    case TextureFormat::Rgba8Unorm: return TextureFormat::Rgba8UnormSrgb;
    case TextureFormat::Bgra8Unorm: return TextureFormat::Bgra8UnormSrgb;
    case TextureFormat::Bc7RgbaUnorm: return TextureFormat::Bc7RgbaUnormSrgb;
    // An sRGB format, or one with no sRGB form listed here, maps to itself, which
    // choose_surface_format reads as having no separate view.
    default: return format;
  }
}

std::optional<SurfaceFormatChoice> choose_surface_format(std::span<const TextureFormat> offered) {
  if (offered.empty()) return std::nullopt;
  // The frame writes linear values through an sRGB view, so a plain format with an sRGB view
  // is preferred; a surface that offers only sRGB formats is drawn into directly.
  const auto plain = std::ranges::find_if(offered, [](TextureFormat f) { return !is_srgb(f); });
  SurfaceFormatChoice choice;
  // Example: offered {Bgra8UnormSrgb, Bgra8Unorm} picks Bgra8Unorm with the view Bgra8UnormSrgb;
  // offered {Rgba8UnormSrgb} alone picks that format as both the surface format and the view.
  choice.format = plain != offered.end() ? *plain : offered.front();
  choice.view_format = srgb_form(choice.format);
  // The view list holds the sRGB view only when it differs from the surface format, so a surface
  // drawn into directly gets an empty list.
  if (choice.view_format != choice.format) choice.view_formats.push_back(choice.view_format);
  return choice;
}

PresentChoice choose_present_mode(bool mailbox, std::span<const PresentMode> offered) {
  // Without a request, the default choice is Fifo with no warning, whatever is offered.
  if (!mailbox) return {};
  if (std::ranges::find(offered, PresentMode::Mailbox) != offered.end()) {
    return {.mode = PresentMode::Mailbox};
  }
  // Fifo is taken without checking the offered list, and mailbox_missing lets the caller warn that
  // the request was not met.
  return {.mode = PresentMode::Fifo, .mailbox_missing = true};
}

std::string_view present_mode_name(PresentMode mode) {
  switch (mode) {
    case PresentMode::Fifo: return "Fifo";
    case PresentMode::FifoRelaxed: return "FifoRelaxed";
    case PresentMode::Immediate: return "Immediate";
    case PresentMode::Mailbox: return "Mailbox";
  }
  // Only a value outside the four enumerators gets here.
  return "Fifo";
}

std::expected<TextureUsages, RenderError> surface_usage(bool read_back, TextureUsages offered) {
  // Without read-back, the offered usages are not consulted at all.
  if (!read_back) return TextureUsages(TextureUsage::RenderAttachment);
  // Read-back copies out of the surface texture, so CopySrc must be offered; otherwise
  // construction gets NoReadback rather than a surface without the copy usage.
  if (!offered.contains(TextureUsage::CopySrc)) {
    return std::unexpected(RenderError{RenderError::NoReadback{}});
  }
  return TextureUsage::RenderAttachment | TextureUsage::CopySrc;
}

bool reads_back(const std::optional<CaptureConfig>& capture) {
  // With no capture run there is no read-back; otherwise the capture target decides.
  return capture && capture::needs_readback(capture->target);
}

CompositeAlphaMode choose_alpha_mode(std::span<const CompositeAlphaMode> offered) {
  // The GPU layer has no automatic mode; opaque is what automatic picks for a window.
  return offered.empty() ? CompositeAlphaMode::Opaque : offered.front();
}

TextureTableMode choose_texture_path(bool forced, bool binding_arrays,
                                     std::uint32_t binding_array_limit) {
  // Example: a device with binding arrays and a per-stage limit of 512 is below the 1024-texture
  // table, so it gets array textures; with binding arrays, a limit of 1024 or more and nothing
  // forced, it gets BindingArray.
  if (forced || !binding_arrays || binding_array_limit < kBindingArrayTextures) {
    return TextureTableMode::ArrayTextures;
  }
  return TextureTableMode::BindingArray;
}

float scene_render_height(std::uint32_t window_height, float render_scale) {
  // Example: a 1080-row window at scale 0.75 gives 810 rows; at scale 2.0 the 2160 rows are
  // clamped down to 1080, so the scene never has more rows than the window.
  const float rows = std::round(static_cast<float>(window_height) * render_scale);
  const std::uint32_t whole = qm::saturate_cast<std::uint32_t>(rows);
  // The max with 1 keeps the upper bound no lower than the lower bound for a zero-height window,
  // whose result is then 1.
  return static_cast<float>(
      std::clamp<std::uint32_t>(whole, 1, std::max<std::uint32_t>(window_height, 1)));
}

SceneSettings scene_settings(const RenderConfig& config, std::uint32_t window_height,
                             TextureTableMode texture_path) {
  // Samples go through sample_pair, so TAA is dropped under multisampling. fov_y, scale and second
  // are fixed here rather than taken from the config. render_height reflects the window height
  // passed at the time of the call.
  return {
      .scene_value = config.scene_value,
      .samples = sample_pair(config.post),
      .water = config.water,
      .shadow = config.shadow,
      .render_height = scene_render_height(window_height, config.post.render_scale),
      .fov_y = kFieldOfViewY,
      .lights = config.lights,
      .tuning = config.tuning,
      .point_shadow_texels = config.point_shadow_texels,
      .area_size = config.area_size,
      .light_spread = config.light_spread,
      .environment = config.environment,
      .scale = 1.0f,
      .second = std::nullopt,
      .lod_pixels = config.lod_pixels,
      .view_ranges = config.view_ranges,
      .character_level = config.character_level,
      .ring_distances = config.ring_distances,
      .texture_path = texture_path,
      .cpu_submission = config.cpu_submission,
      .prepass = config.prepass,
      .prepass_flag = config.prepass_flag,
  };
}

}  // namespace qm_render
