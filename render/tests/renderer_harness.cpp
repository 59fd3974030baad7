#include "render/tests/renderer_harness.hpp"

#include <algorithm>

#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <png.h>
#include <fstream>
#include <iterator>

#include "base/log.hpp"

namespace qm_render::testing {

std::shared_ptr<TestWindow> TestWindow::open(std::uint32_t width, std::uint32_t height,
                                             std::string* error) {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    *error = SDL_GetError();
    return nullptr;
  }
  // SDL cannot make a window without an area; a zero side is the renderer's business only.
  SDL_Window* window =
      SDL_CreateWindow("renderer test", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                       static_cast<int>(std::max<std::uint32_t>(width, 1)),
                       static_cast<int>(std::max<std::uint32_t>(height, 1)), SDL_WINDOW_VULKAN);
  if (window == nullptr) {
    *error = SDL_GetError();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return nullptr;
  }
  return std::shared_ptr<TestWindow>(new TestWindow(window));
}

TestWindow::~TestWindow() {
  SDL_DestroyWindow(window_);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

qm_engine::PhysicalSize TestWindow::client_size() const {
  int w = 0;
  int h = 0;
  SDL_Vulkan_GetDrawableSize(window_, &w, &h);
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

void TestWindow::resize(std::uint32_t width, std::uint32_t height) {
  SDL_SetWindowSize(window_, static_cast<int>(width), static_cast<int>(height));
  // Let the X server apply it before the next acquisition.
  SDL_PumpEvents();
}

std::expected<qm_engine::RendererSetup, std::string> make_setup(
    const qm_gpu::Instance& instance, const std::shared_ptr<TestWindow>& window,
    RenderConfig config) {
  auto setup = qm_engine::RendererSetup::create(
      window, std::move(config),
      [instance](const std::shared_ptr<qm_engine::Window>& w,
                 qm_engine::GpuBackend) -> std::expected<qm_engine::GpuTargets, std::string> {
        auto surface = instance.create_surface({.sdl_window = w->native_handle()});
        if (!surface) return std::unexpected(surface.error().to_string());
        return qm_engine::GpuTargets{.window = nullptr, .instance = instance, .surface = *surface};
      });
  if (!setup) return std::unexpected(setup.error().to_string());
  return std::move(*setup);
}

qm_engine::RenderContext start_for(std::uint32_t width, std::uint32_t height, double scale) {
  // Nothing runs the streaming thread in these tests: its receiver is dropped at once.
  auto [sender, receiver] = qm::channel<std::optional<qm_engine::StreamingJob>>();
  return {.streaming = std::move(sender),
          .jobs = nullptr,
          .width = width,
          .height = height,
          .scale = scale};
}

RenderConfig cheap_config(SceneChoice scene) {
  RenderConfig config;
  config.scene = std::move(scene);
  config.post.taa = false;
  config.post.bloom_levels = 0;
  // The debug HUD draws only where a case turns it on.
  config.show_overlay = false;
  // So does the particle pass: it is built against the loaded scene's night-light layout,
  // which only the cases that want particles give their scene.
  config.particles = 0;
  return config;
}

std::string status_text(const qm_engine::FrameStatus& status) {
  using qm_engine::FrameStatus;
  if (std::holds_alternative<FrameStatus::Drawn>(status.value)) return "Drawn";
  if (std::holds_alternative<FrameStatus::Finished>(status.value)) return "Finished";
  if (std::holds_alternative<FrameStatus::Skipped>(status.value)) return "Skipped";
  if (std::holds_alternative<FrameStatus::Unchanged>(status.value)) return "Unchanged";
  return std::get<FrameStatus::Error>(status.value).text;
}

std::vector<std::string> run_frames(qm_engine::Renderer& renderer, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back(status_text(renderer.frame()));
    if (out.back() != "Drawn" && out.back() != "Skipped" && out.back() != "Unchanged") break;
  }
  return out;
}

std::optional<Still> read_still(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Still still{.width = image.width, .height = image.height, .pixels = {}};
  still.pixels.resize(std::size_t{image.width} * image.height);
  if (!png_image_finish_read(&image, nullptr, still.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return still;
}

LogLines::LogLines(std::string_view filter) {
  qm::log::install({.filter = *qm::log::Filter::parse(filter), .colour = false, .out = &out_});
}

LogLines::~LogLines() { qm::log::install(qm::log::options_from_environment()); }

std::vector<std::string> LogLines::lines() const {
  std::vector<std::string> out;
  std::istringstream in(out_.str());
  for (std::string line; std::getline(in, line);) {
    // "2026-12-14T13:46:37.120482Z  INFO target: message fields"
    const auto stamp_end = line.find(' ');
    const auto level = line.find_first_not_of(' ', stamp_end);
    out.push_back(level == std::string::npos ? line : line.substr(level));
  }
  return out;
}

std::vector<std::string> LogLines::with(std::string_view text) const {
  std::vector<std::string> out;
  for (std::string& line : lines()) {
    if (line.find(text) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> LogLines::at(std::string_view level) const {
  std::vector<std::string> out;
  for (std::string& line : lines()) {
    if (line.starts_with(level)) out.push_back(std::move(line));
  }
  return out;
}

void LogLines::clear() { out_.str({}); }

}  // namespace qm_render::testing
