#pragma once
// The seam between the engine shell and what it runs: the App interface, the renderer as the
// render loop drives it, and the setup that the main thread prepares for the render thread.
// The concrete renderer and app implement these; the engine never sees them.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.hpp"
#include "engine/frame.hpp"
#include "engine/messages/messages.hpp"
#include "engine/threads.hpp"
#include "engine/window.hpp"
#include "platform/gpu/gpu.hpp"

namespace qm_ui {
class UiTree;
class UiFonts;
}  // namespace qm_ui

namespace qm_engine {

// The application the engine runs. Created on the main thread, then used and released on the
// render thread only (all calls come from inside Renderer::frame).
class App {
 public:
  virtual ~App() = default;
  // Builds the whole current screen into a fresh, empty tree; may change the app's state.
  virtual void frame(qm_ui::UiTree& tree) = 0;
  // Asked only when nothing else forces a rebuild; true while background work is pending.
  virtual bool needs_frame() = 0;
  // True ends the run: that frame returns Finished without drawing.
  virtual bool wants_close() = 0;
};

// What one Renderer::frame gave.
struct FrameStatus {
  struct Drawn {};
  // The app wants to close, or the run's capture script has ended.
  struct Finished {};
  // No surface image could be acquired this time.
  struct Skipped {};
  // Ends the run with this text.
  struct Error {
    std::string text;
  };
  // Nothing on screen changed since the last presented frame, so nothing was drawn or
  // presented.
  struct Unchanged {};

  std::variant<Drawn, Finished, Skipped, Error, Unchanged> value;
};

// How presenting a frame relates to the display's refresh.
enum class Presentation : std::uint8_t {
  // Every frame is wanted as soon as it can be drawn (a capture run, no display): never held.
  AsFastAsPossible,
  // Presenting waits for the display's refresh (first-in-first-out).
  WaitsForDisplay,
  // Presenting never waits (immediate, mailbox).
  DoesNotWait,
};

// The renderer as the render loop drives it. It lives on the render thread only.
class Renderer {
 public:
  // Disposal runs the end-of-run report first, then releases every resource.
  virtual ~Renderer() = default;
  // The focused text field's area (logical pixels) while the UI wants text input.
  virtual std::optional<ImeArea> ui_window_request() = 0;
  // Hands input to the UI; true when the UI took it.
  virtual bool dispatch_input(const InputEvent& event) = 0;
  // Applies one message; input messages and Quit are ignored here.
  virtual void apply_app_event(const AppEvent& event) = 0;
  virtual FrameStatus frame() = 0;
  virtual FrameHistory& frame_history() = 0;
  // Asked once, after construction: the render loop holds unpaced frames to the display's
  // refresh unless presentation does it (or no frame may be held back).
  virtual Presentation presentation() const { return Presentation::AsFastAsPossible; }
};

// What the render thread adds when it builds the renderer.
struct RenderContext {
  StreamingSender streaming;      // work for the "streaming" thread
  std::shared_ptr<JobPool> jobs;  // the engine's job pool
  std::uint32_t width = 0;        // client area at start, physical pixels
  std::uint32_t height = 0;
  double scale = 1.0;  // physical pixels per logical pixel at start
  std::shared_ptr<ClipboardPort>
      clipboard{};  // the system clipboard, usable from the render thread
  // The refresh rate of the window's monitor; none when the display settings do not tell.
  std::optional<std::uint32_t> refresh_millihertz{};
};

// The GPU backends an instance may use.
enum class GpuBackend : std::uint8_t { Direct3D12, Vulkan, Metal };

// The GPU instance and the window's surface, made on the main thread. The surface draws into
// the window without keeping it alive, so `window` travels with it: keep it for as long as any
// copy of `surface` lives. Members are released in reverse order: the surface, the instance,
// then the window. In tests without a GPU the instance and the surface are null handles.
struct GpuTargets {
  std::shared_ptr<Window> window;
  qm_gpu::Instance instance;
  qm_gpu::Surface surface;
};
// Creates an instance limited to `backend` and a surface for the window (main thread only);
// an error text when either cannot be made. RendererSetup::create stores the window in the
// targets itself. platform_gpu() (engine/platform_gpu.hpp) is the real one.
using GpuConnector = std::move_only_function<std::expected<GpuTargets, std::string>(
    const std::shared_ptr<Window>& window, GpuBackend backend)>;

// Why the setup could not be prepared.
struct SetupError {
  // The configured backend does not exist on this platform.
  struct UnavailableBackend {
    std::string backend;
  };
  struct Surface {
    std::string cause;
  };
  std::variant<UnavailableBackend, Surface> value;

  // "the {} backend is not available on this platform", "could not create the surface: {}"
  std::string to_string() const;
};

// The backend for a configured choice: 0 (the default) and 2 are Vulkan here; 1 (Direct3D 12)
// and 3 (Metal) do not exist on this platform.
std::expected<GpuBackend, SetupError> backend_for_choice(std::uint32_t choice);

class RendererSetup;
// Builds the concrete renderer on the render thread, taking what it needs out of the setup;
// an error text on failure. Make one from a callable with renderer_builder().
class RendererBuilder {
 public:
  virtual ~RendererBuilder() = default;
  virtual std::expected<std::unique_ptr<Renderer>, std::string> build(RendererSetup& setup,
                                                                      RenderContext context) = 0;
};

template <class F>
std::unique_ptr<RendererBuilder> renderer_builder(F f) {
  struct Callable final : RendererBuilder {
    explicit Callable(F g) : f(std::move(g)) {}
    std::expected<std::unique_ptr<Renderer>, std::string> build(RendererSetup& setup,
                                                                RenderContext context) override {
      return f(setup, std::move(context));
    }
    F f;
  };
  return std::make_unique<Callable>(std::move(f));
}

// Everything the main thread prepares for the renderer. Moved to the render thread when it is
// spawned and never touched by the main thread again.
class RendererSetup {
 public:
  // Maps the config's `backend` choice, then has `gpu` create the instance and the window's
  // surface (on the main thread). The config is kept unchanged for the renderer (take it back
  // with config<T>()).
  template <class Config>
  static std::expected<RendererSetup, SetupError> create(std::shared_ptr<Window> window,
                                                         Config config, GpuConnector gpu) {
    auto setup = create_targets(std::move(window), config.backend, std::move(gpu));
    if (setup) {
      setup->config_ = std::move(config);
    }
    return setup;
  }

  // Stores the app, releasing one stored before.
  RendererSetup with_app(std::unique_ptr<App> app) &&;
  // Stores the fonts, releasing ones stored before.
  RendererSetup with_fonts(std::shared_ptr<qm_ui::UiFonts> fonts) &&;
  // Stores how the render thread builds the renderer from this setup.
  RendererSetup with_builder(std::unique_ptr<RendererBuilder> builder) &&;

  template <class Config>
  const Config* config() const {
    return std::any_cast<Config>(&config_);
  }
  std::unique_ptr<App>& app() { return app_; }
  std::shared_ptr<qm_ui::UiFonts>& fonts() { return fonts_; }
  // The instance, the surface and the window they belong to; the renderer takes them over.
  GpuTargets& gpu() { return gpu_; }
  GpuBackend backend() const { return backend_; }

  // Builds the renderer with the stored builder.
  static std::expected<std::unique_ptr<Renderer>, std::string> build(RendererSetup setup,
                                                                     RenderContext context);

 private:
  static std::expected<RendererSetup, SetupError> create_targets(std::shared_ptr<Window> window,
                                                                 std::uint32_t backend_choice,
                                                                 GpuConnector gpu);
  RendererSetup() = default;

  std::any config_;
  std::shared_ptr<qm_ui::UiFonts> fonts_;
  GpuBackend backend_ = GpuBackend::Vulkan;
  GpuTargets gpu_;
  std::unique_ptr<App> app_;
  std::unique_ptr<RendererBuilder> builder_;
};

// The run-once function that prepares the setup from the shared window, on the main thread.
using RendererFactory =
    std::move_only_function<std::expected<RendererSetup, qm::Error>(std::shared_ptr<Window>)>;

}  // namespace qm_engine
