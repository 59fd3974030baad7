#pragma once
// The engine run: the main-thread event loop handler and the render thread's loop.
//
// run() opens the window, starts the engine threads, has the factory prepare the renderer's
// setup and spawns the thread "render"; it returns once the window has closed, with the first
// error that mattered. Shutdown always goes through EngineApp::stop_render_thread: Quit is
// sent, the render thread joined, then the engine threads stopped and joined, and only then
// is the window (and the window system) released.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.hpp"
#include "engine/config.hpp"
#include "engine/error.hpp"
#include "engine/renderer.hpp"
#include "engine/threads.hpp"
#include "engine/window.hpp"

namespace qm_engine {

// Runs the engine on the process's main thread with the platform's window system (SDL).
std::expected<void, AppError> run(EngineConfig config, RendererFactory factory);

// The same over a given event loop (or the error of creating one); `spawner` starts every
// engine thread. Tests drive the engine through fakes here.
std::expected<void, AppError> run_on(std::expected<std::unique_ptr<EventLoop>, std::string> loop,
                                     EngineConfig config, RendererFactory factory,
                                     Spawner spawner = default_spawner());

// The event loop's handler. Main thread only.
class EngineApp final : public EventHandler {
 public:
  EngineApp(std::shared_ptr<EventLoopProxy> proxy, EngineConfig config, RendererFactory factory,
            Spawner spawner = default_spawner());
  ~EngineApp() override;

  void resumed(EventLoopControl& loop) override;
  void window_event(EventLoopControl& loop, const WindowEvent& event) override;
  void new_events(EventLoopControl& loop, StartCause cause) override;
  void user_event(EventLoopControl& loop, RenderThreadEvent event) override;

  // Sends Quit, joins the render thread, shuts the engine threads down, releases the window.
  // A second call finds nothing running.
  void stop_render_thread();
  // Sends one message while the render thread runs; dropped otherwise.
  void send(AppEvent event);
  void record_maximised();

  std::optional<AppError> take_error() { return std::exchange(error_, std::nullopt); }

 private:
  struct Running {
    qm::Sender<AppEvent> sender;
    EngineThreads threads;
    std::shared_ptr<Window> window;
    qm_os::JoinHandle<std::monostate> render;
    std::shared_ptr<std::optional<std::string>> render_result;
  };

  std::shared_ptr<EventLoopProxy> proxy_;
  std::optional<Running> running_;
  EngineConfig config_;
  std::optional<AppError> error_;
  std::optional<RendererFactory> factory_;
  Spawner spawner_;
};

namespace app {

// What the main thread moves into the render thread.
struct RenderStart {
  RendererSetup setup;
  RenderContext context;
  FramePacing pacing;
  qm::Receiver<AppEvent> receiver;
  std::shared_ptr<EventLoopProxy> proxy;
};

// The body of "render": the loop, then Finished (with the result) to the main thread. An
// exception anywhere from building the renderer to disposing of it becomes the result
// "render thread panicked: {message}".
std::optional<std::string> render_thread_entry(RenderStart start);

// Builds the renderer and draws paced frames until Quit, a closed channel, Finished or a frame
// error; the renderer is disposed of (its end-of-run report) before this returns.
std::optional<std::string> render_loop(RendererSetup setup, RenderContext context,
                                       const FramePacing& pacing, qm::Receiver<AppEvent>& receiver,
                                       EventLoopProxy& proxy);

}  // namespace app

}  // namespace qm_engine
