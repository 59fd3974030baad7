#pragma once
// Test stand-ins for the sides of the engine that other libraries provide: the renderer (and
// through it the UI), the application's factory, the window system and its event loop.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/app.hpp"
#include "engine/frame.hpp"
#include "engine/renderer.hpp"
#include "engine/window.hpp"

namespace qm_engine::testing {

// One ordered record of what happened, shared by every fake of a test.
class Journal {
 public:
  void add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  // Position of the first entry equal to `entry`, or -1.
  int index_of(const std::string& entry) const {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i] == entry) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// What the fake renderer saw and how it behaves. Behaviour hooks run on the render thread.
struct RendererProbe {
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  // Frame number (from 1) to status; Drawn when unset.
  std::function<FrameStatus(int frame)> on_frame;
  std::function<std::optional<ImeArea>(int frames_drawn)> ime_request;
  bool take_input = true;
  bool throw_in_frame = false;
  Presentation presentation = Presentation::AsFastAsPossible;

  std::mutex mutex;
  std::vector<AppEvent> applied;       // apply_app_event, in order
  std::vector<InputEvent> dispatched;  // dispatch_input, in order
  std::vector<Instant> frame_starts;
  std::vector<std::optional<Duration>> present_intervals;  // of each recorded frame
  bool built = false;
  bool finished = false;
  std::optional<PhysicalSize> size_seen;  // the context's size at construction
  double scale_seen = 0;
  std::optional<std::uint32_t> refresh_seen;      // the context's refresh rate at construction
  std::shared_ptr<ClipboardPort> clipboard_seen;  // the context's clipboard at construction

  int frames() {
    std::lock_guard lock(mutex);
    return static_cast<int>(frame_starts.size());
  }
};

class FakeRenderer final : public Renderer {
 public:
  explicit FakeRenderer(std::shared_ptr<RendererProbe> probe) : probe_(std::move(probe)) {}
  ~FakeRenderer() override {
    std::lock_guard lock(probe_->mutex);
    probe_->finished = true;
    probe_->journal->add("renderer finished");
  }

  std::optional<ImeArea> ui_window_request() override {
    if (!probe_->ime_request) return std::nullopt;
    return probe_->ime_request(probe_->frames());
  }
  bool dispatch_input(const InputEvent& event) override {
    std::lock_guard lock(probe_->mutex);
    probe_->dispatched.push_back(event);
    return probe_->take_input;
  }
  void apply_app_event(const AppEvent& event) override {
    std::lock_guard lock(probe_->mutex);
    probe_->applied.push_back(event);
  }
  FrameStatus frame() override {
    const Instant start = Clock::now();
    int number = 0;
    {
      std::lock_guard lock(probe_->mutex);
      probe_->frame_starts.push_back(start);
      number = static_cast<int>(probe_->frame_starts.size());
    }
    if (probe_->throw_in_frame) {
      throw std::runtime_error("the device fell over");
    }
    FrameStatus status =
        probe_->on_frame ? probe_->on_frame(number) : FrameStatus{FrameStatus::Drawn{}};
    if (std::holds_alternative<FrameStatus::Drawn>(status.value)) {
      history_.begin_frame(start);
      history_.end_frame(Clock::now(), 1, 0);
      std::lock_guard lock(probe_->mutex);
      probe_->present_intervals.push_back(history_.records().back().present_interval);
    }
    return status;
  }
  FrameHistory& frame_history() override { return history_; }
  Presentation presentation() const override { return probe_->presentation; }

 private:
  std::shared_ptr<RendererProbe> probe_;
  FrameHistory history_{16};
};

// The render config a test factory hands to RendererSetup::create.
struct FakeRenderConfig {
  std::uint32_t backend = 0;
  std::string label = "test";
};

// A GPU connector that needs no GPU: null instance and surface, or a failure with
// `surface_error`.
inline GpuConnector fake_gpu(std::optional<std::string> surface_error = std::nullopt) {
  return [surface_error](const std::shared_ptr<Window>&,
                         GpuBackend) -> std::expected<GpuTargets, std::string> {
    if (surface_error) return std::unexpected(*surface_error);
    return GpuTargets{};
  };
}

// A setup whose builder makes a FakeRenderer over `probe`.
inline RendererSetup fake_setup(std::shared_ptr<RendererProbe> probe,
                                std::shared_ptr<Window> window = nullptr) {
  auto setup = RendererSetup::create(std::move(window), FakeRenderConfig{}, fake_gpu());
  return std::move(*setup).with_builder(renderer_builder(
      [probe](RendererSetup&,
              RenderContext context) -> std::expected<std::unique_ptr<Renderer>, std::string> {
        {
          std::lock_guard lock(probe->mutex);
          probe->built = true;
          probe->size_seen = PhysicalSize{context.width, context.height};
          probe->scale_seen = context.scale;
          probe->refresh_seen = context.refresh_millihertz;
          probe->clipboard_seen = context.clipboard;
        }
        return std::make_unique<FakeRenderer>(probe);
      }));
}

// The launcher-side factory in miniature: setup over the window, then the renderer.
inline RendererFactory fake_factory(std::shared_ptr<RendererProbe> probe, std::uint32_t backend = 0,
                                    std::optional<std::string> surface_error = std::nullopt) {
  return [probe, backend, surface_error](
             std::shared_ptr<Window> window) -> std::expected<RendererSetup, qm::Error> {
    auto setup = RendererSetup::create(std::move(window), FakeRenderConfig{.backend = backend},
                                       fake_gpu(surface_error));
    if (!setup) return std::unexpected(qm::Error(setup.error()));
    return std::move(*setup).with_builder(renderer_builder(
        [probe](RendererSetup&,
                RenderContext context) -> std::expected<std::unique_ptr<Renderer>, std::string> {
          {
            std::lock_guard lock(probe->mutex);
            probe->built = true;
            probe->size_seen = PhysicalSize{context.width, context.height};
            probe->scale_seen = context.scale;
            probe->refresh_seen = context.refresh_millihertz;
            probe->clipboard_seen = context.clipboard;
          }
          return std::make_unique<FakeRenderer>(probe);
        }));
  };
}

// A context for render-loop tests: a streaming channel nobody serves, no job pool.
inline RenderContext test_context(PhysicalSize size, double scale = 1.0) {
  auto [streaming, unserved] = qm::channel<std::optional<StreamingJob>>();
  return RenderContext{.streaming = std::move(streaming),
                       .jobs = nullptr,
                       .width = size.width,
                       .height = size.height,
                       .scale = scale};
}

// Records what reaches the main thread from the render thread.
class RecordingProxy final : public EventLoopProxy {
 public:
  bool post(RenderThreadEvent event) override {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
    ready_.notify_all();
    return true;
  }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::vector<RenderThreadEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<RenderThreadEvent> events_;
  bool closed_ = false;
};

// A fake window's properties and the calls it received; outlives the window itself.
struct WindowState {
  PhysicalSize size{640, 360};
  double scale = 1.0;
  bool focused = true;
  bool maximised = false;
  bool minimised = false;
  bool fullscreen = false;
  std::vector<bool> fullscreen_calls;
  std::vector<std::string> ime_calls;
};

class FakeWindow final : public Window {
 public:
  FakeWindow(std::shared_ptr<Journal> journal, std::shared_ptr<WindowState> state)
      : journal_(std::move(journal)), s_(std::move(state)) {}
  ~FakeWindow() override { journal_->add("window destroyed"); }

  PhysicalSize client_size() const override { return s_->size; }
  double scale_factor() const override { return s_->scale; }
  bool has_focus() const override { return s_->focused; }
  bool is_maximised() const override { return s_->maximised; }
  bool is_minimised() const override { return s_->minimised; }
  bool is_fullscreen() const override { return s_->fullscreen; }
  void set_fullscreen(bool on) override {
    s_->fullscreen = on;
    s_->fullscreen_calls.push_back(on);
  }
  MonitorInfo monitor() const override { return {"Test Monitor", 60000}; }
  void set_ime_allowed(bool allowed) override {
    s_->ime_calls.push_back(allowed ? "allow" : "disallow");
  }
  void set_ime_cursor_area(const ImeArea& area) override {
    s_->ime_calls.push_back("area " + std::to_string(area.x) + "," + std::to_string(area.y));
  }
  void* native_handle() const override { return nullptr; }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<WindowState> s_;
};

// A scripted event loop. After resumed(), it runs the steps in order; a step that answers
// false is retried after the loop has delivered one posted event (or waited 20 ms for one).
class FakeEventLoop final : public EventLoop, public EventLoopControl {
 public:
  using Step = std::function<bool(FakeEventLoop& loop, EventHandler& handler)>;

  explicit FakeEventLoop(std::shared_ptr<Journal> journal = std::make_shared<Journal>())
      : journal(std::move(journal)), proxy_(std::make_shared<Proxy>()) {}

  std::shared_ptr<EventLoopProxy> proxy() override { return proxy_; }

  std::expected<void, std::string> run(EventHandler& handler) override {
    handler.resumed(*this);
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (!exited) {
      if (Clock::now() > give_up) {
        return std::unexpected(std::string("the scripted loop timed out"));
      }
      if (!steps.empty()) {
        if (steps.front()(*this, handler)) {
          steps.pop_front();
          continue;
        }
      }
      if (run_error && steps.empty()) {
        return std::unexpected(*run_error);
      }
      pump(handler);
    }
    proxy_->close();
    return {};
  }

  // Delivers one posted event, or the resume deadline, waiting up to 20 ms.
  void pump(EventHandler& handler) {
    if (deadline && Clock::now() >= *deadline) {
      deadline.reset();
      handler.new_events(*this, StartCause::ResumeTimeReached);
      return;
    }
    if (auto event = proxy_->take(std::chrono::milliseconds(20))) {
      received.push_back(*event);
      handler.user_event(*this, std::move(*event));
    }
  }

  std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override {
    attributes_seen = attributes;
    if (window_error) return std::unexpected(*window_error);
    return std::shared_ptr<Window>(std::make_shared<FakeWindow>(journal, window));
  }
  void exit() override { exited = true; }
  void wait() override { deadline.reset(); }
  void wait_until(Instant at) override {
    deadline = at;
    deadlines_requested.push_back(at);
  }

  std::shared_ptr<Journal> journal;
  std::deque<Step> steps;
  std::optional<std::string> window_error;
  std::optional<std::string> run_error;  // returned once the steps are done
  // Set before the run to shape the window; read during and after it.
  std::shared_ptr<WindowState> window = std::make_shared<WindowState>();
  std::optional<WindowAttributes> attributes_seen;
  std::optional<Instant> deadline;
  std::vector<Instant> deadlines_requested;
  std::vector<RenderThreadEvent> received;
  bool exited = false;

 private:
  class Proxy final : public EventLoopProxy {
   public:
    bool post(RenderThreadEvent event) override {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(event));
      ready_.notify_all();
      return true;
    }
    std::optional<RenderThreadEvent> take(std::chrono::milliseconds timeout) {
      std::unique_lock lock(mutex_);
      if (!ready_.wait_for(lock, timeout, [&] { return !queue_.empty(); })) return std::nullopt;
      RenderThreadEvent event = std::move(queue_.front());
      queue_.pop_front();
      return event;
    }
    void close() override {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queue_.clear();
    }

   private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<RenderThreadEvent> queue_;
    bool closed_ = false;
  };
  std::shared_ptr<Proxy> proxy_;
};

// Lends a test-owned loop to run_on, so that the test can read it after the run.
class LoopRef final : public EventLoop {
 public:
  explicit LoopRef(FakeEventLoop& loop) : loop_(loop) {}
  std::shared_ptr<EventLoopProxy> proxy() override { return loop_.proxy(); }
  std::expected<void, std::string> run(EventHandler& handler) override {
    return loop_.run(handler);
  }

 private:
  FakeEventLoop& loop_;
};

// Steps for FakeEventLoop.
inline FakeEventLoop::Step window_event(WindowEvent event) {
  return [event](FakeEventLoop& loop, EventHandler& handler) {
    handler.window_event(loop, event);
    return true;
  };
}
inline FakeEventLoop::Step wait_until(std::function<bool(FakeEventLoop&)> condition) {
  return [condition](FakeEventLoop& loop, EventHandler&) { return condition(loop); };
}
inline FakeEventLoop::Step wait_for_drawn() {
  return wait_until([](FakeEventLoop& loop) {
    for (const auto& e : loop.received) {
      if (e.is<RenderThreadEvent::Drawn>()) return true;
    }
    return false;
  });
}

// The names of this process's threads that are not ending, sorted (Linux). A thread's join
// returns while the kernel is still ending the thread, which stays listed a moment longer.
std::vector<std::string> running_thread_names();
// The engine's own threads among them.
int live_threads();

// Captures log lines for one test.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string text() const { return out_.str(); }
  int count(const std::string& needle) const;

 private:
  std::ostringstream out_;
};

}  // namespace qm_engine::testing
