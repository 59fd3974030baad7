#pragma once
// What the renderer's tests share: a real SDL window under Xvfb, a renderer setup over a GPU
// instance of the test program (so the validation layer watches the renderer's own device),
// and a log captured as lines.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/renderer.hpp"
#include "platform/gpu/gpu.hpp"
#include "render/renderer.hpp"
#include "render/settings.hpp"

struct SDL_Window;

namespace qm_render::testing {

// A window of the test's own, shown under Xvfb; the engine's window interface over it.
class TestWindow final : public qm_engine::Window {
 public:
  // None when the window system gives no window (the reason is in `error`).
  static std::shared_ptr<TestWindow> open(std::uint32_t width, std::uint32_t height,
                                          std::string* error);
  ~TestWindow() override;

  qm_engine::PhysicalSize client_size() const override;
  double scale_factor() const override { return 1.0; }
  bool has_focus() const override { return true; }
  bool is_maximised() const override { return false; }
  bool is_minimised() const override { return false; }
  bool is_fullscreen() const override { return false; }
  void set_fullscreen(bool) override {}
  qm_engine::MonitorInfo monitor() const override { return {}; }
  void set_ime_allowed(bool) override {}
  void set_ime_cursor_area(const qm_engine::ImeArea&) override {}
  void* native_handle() const override { return window_; }

  // Changes the window's size (the renderer learns it from a resized message).
  void resize(std::uint32_t width, std::uint32_t height);

 private:
  explicit TestWindow(SDL_Window* window) : window_(window) {}
  SDL_Window* window_ = nullptr;
};

// A setup for `config` over `instance`, with a surface of `window`.
std::expected<qm_engine::RendererSetup, std::string> make_setup(
    const qm_gpu::Instance& instance, const std::shared_ptr<TestWindow>& window,
    RenderConfig config);

// The render thread's start record for a window of this size.
qm_engine::RenderContext start_for(std::uint32_t width, std::uint32_t height, double scale = 1.0);

// The settings most tests want: small and cheap to build (no TAA, no bloom, no debug HUD, no
// particle pass).
RenderConfig cheap_config(SceneChoice scene = choice::Blank{});

// What a frame gave, as a word: "Drawn", "Finished", "Skipped", "Unchanged" or the error's
// text.
std::string status_text(const qm_engine::FrameStatus& status);
// Runs `count` frames, or fewer when one ends the run; the statuses in order.
std::vector<std::string> run_frames(qm_engine::Renderer& renderer, std::size_t count);

// An 8-bit RGBA still as libpng reads it.
struct Still {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::array<std::uint8_t, 4>> pixels;
  const std::array<std::uint8_t, 4>& at(std::uint32_t x, std::uint32_t y) const {
    return pixels[std::size_t{y} * width + x];
  }
};
std::optional<Still> read_still(const std::filesystem::path& path);

// Installs a logger writing plain lines at info and above into a buffer, and restores the
// environment's logger when it goes.
class LogLines {
 public:
  explicit LogLines(std::string_view filter = "info");
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Every line so far, without timestamps.
  std::vector<std::string> lines() const;
  // The lines that contain `text`.
  std::vector<std::string> with(std::string_view text) const;
  // The lines of level `level` ("ERROR", "WARN").
  std::vector<std::string> at(std::string_view level) const;
  void clear();

 private:
  std::ostringstream out_;
};

}  // namespace qm_render::testing
