/*
 * Runs the process's single SDL event loop on the main thread and turns SDL events into
 * WindowEvents for an EventHandler. Other threads reach the loop only through SdlProxy. It pushes
 * heap-owned payloads as two registered SDL user event types, the loop takes ownership when it
 * dispatches them, and closing the proxy frees whatever is still queued. SdlClipboard rides on the
 * same proxy: it posts each clipboard call as a task and blocks until the main thread has run it.
 * SdlWindow and the loop share a LoopShared record for input-method state and for the events the
 * window makes up, which the loop delivers after each dispatch. The loop and each window hold the
 * SdlContext, so SDL shuts down only after the last of them is gone.
 */
#include "engine/sdl_window.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/app.hpp"

namespace qm_engine {

namespace {

constexpr const char* kTarget = "qm_engine::app";

// Prefixes SDL's last error message with what was being done, as in "waiting for events: "
// followed by SDL's text.
std::string sdl_error(std::string_view what) { return fmt::format("{}: {}", what, SDL_GetError()); }

// SDL's video subsystem, shut down only when the loop and every window are gone.
struct SdlContext {
  // The id registered for render-thread events; make_sdl_event_loop sets both ids, task_event one
  // above this one, before the loop is built.
  std::uint32_t user_event = 0;
  std::uint32_t task_event = 0;  // a std::function<void()> to run on the main thread
  // Constructed only after SDL_Init succeeded, so each SDL_Quit here pairs with one successful
  // start.
  ~SdlContext() { SDL_Quit(); }
};

// State the loop and its window share (both on the main thread).
struct LoopShared {
  std::deque<WindowEvent> synthetic;  // events the window makes up (ImeDisabled)
  // Whether pre-edit text is forwarded; SdlWindow::set_ime_allowed flips it and the loop reads it
  // on each SDL_TEXTEDITING.
  bool ime_allowed = false;
  bool composing = false;  // a non-empty pre-edit was forwarded and not yet ended
};

// ---- proxy ------------------------------------------------------------------------------

// Posts through SDL's thread-safe event queue; the payload travels on the heap.
class SdlProxy final : public EventLoopProxy {
 public:
  // These are the ids SdlContext registered; dispatch and free_payload match on the same ids to
  // know which payload type to delete.
  SdlProxy(std::uint32_t type, std::uint32_t task_type) : type_(type), task_type_(task_type) {}

  // Runs `task` on the main thread from the event loop; false (task dropped) once closed.
  bool post_task(std::function<void()> task) {
    // Holding the lock across the push keeps close from draining the queue between the open check
    // and the push, so no payload lands after the drain.
    std::lock_guard lock(mutex_);
    if (!open_) {
      return false;
    }
    // The payload stays owned by the unique_ptr until SDL has accepted the event; on a failed push
    // it is freed here and the task never runs.
    auto payload = std::make_unique<std::function<void()>>(std::move(task));
    SDL_Event e{};
    e.type = task_type_;
    e.user.data1 = payload.get();
    if (SDL_PushEvent(&e) != 1) {
      return false;
    }
    // Ownership passes to the queued event; dispatch or free_payload deletes it.
    payload.release();
    return true;
  }

  // Works like post_task for render-thread events; when SDL refuses the event it returns false,
  // just as a closed proxy does.
  bool post(RenderThreadEvent event) override {
    std::lock_guard lock(mutex_);
    if (!open_) {
      return false;
    }
    auto payload = std::make_unique<RenderThreadEvent>(std::move(event));
    SDL_Event e{};
    e.type = type_;
    e.user.data1 = payload.get();
    if (SDL_PushEvent(&e) != 1) {
      return false;
    }
    payload.release();  // owned by the queued event now
    return true;
  }

  // After this no post reaches SDL; what is still queued is freed (a task unrun, so that its
  // caller's wait ends).
  void close() override {
    std::lock_guard lock(mutex_);
    if (!open_) {
      return;
    }
    // Set before draining, so a post that was waiting on the lock finds the proxy closed once it
    // gets in.
    open_ = false;
    SDL_Event e;
    // SDL_PeepEvents with SDL_GETEVENT removes only events of the given type, so other queued
    // input stays for the loop.
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, type_, type_) == 1) {
      delete static_cast<RenderThreadEvent*>(e.user.data1);
    }
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, task_type_, task_type_) == 1) {
      // Deleting the task destroys its captured promise unfulfilled, which wakes the on_main
      // caller waiting on it.
      delete static_cast<std::function<void()>*>(e.user.data1);
    }
  }

 private:
  // Guards open_ and orders every push against close.
  std::mutex mutex_;
  bool open_ = true;
  std::uint32_t type_;
  std::uint32_t task_type_;
};

// ---- clipboard -------------------------------------------------------------------------

// SDL's clipboard belongs to the main thread: each call is posted there and awaited for as long
// as it takes, since the text may come from another program that is slow to answer (SDL waits a
// second for it). The wait cannot outlast the loop: a call the main thread will not run is
// dropped when the proxy closes, which the main thread does before it waits for the render
// thread, and then the call fails at once.
class SdlClipboard final : public ClipboardPort {
 public:
  explicit SdlClipboard(std::shared_ptr<SdlProxy> proxy) : proxy_(std::move(proxy)) {}

  std::expected<std::optional<std::string>, std::string> get_text() override {
    return on_main<std::optional<std::string>>([]() -> std::optional<std::string> {
      // Empty when there is no text. (SDL_HasClipboardText would ask the owner a second time.)
      char* text = SDL_GetClipboardText();
      if (text == nullptr) {
        return std::nullopt;
      }
      // SDL allocates the returned string, so it is copied before SDL_free.
      std::string out(text);
      SDL_free(text);
      if (out.empty()) {
        return std::nullopt;
      }
      return out;
    });
  }

  // The inner optional carries SDL's error text when setting failed and is empty on success; an
  // outer error means the task never ran.
  std::expected<void, std::string> set_text(std::string_view text) override {
    auto done = on_main<std::optional<std::string>>(
        [copy = std::string(text)]() -> std::optional<std::string> {
          if (SDL_SetClipboardText(copy.c_str()) != 0) {
            return std::string(SDL_GetError());
          }
          return std::nullopt;
        });
    if (!done) {
      return std::unexpected(done.error());
    }
    if (*done) {
      return std::unexpected(**done);
    }
    return {};
  }

 private:
  // Posts f to the main thread and blocks the caller until f has run or been dropped. Called on
  // the main thread itself, it would wait for a task that only that same blocked thread can run.
  template <class T, class F>
  std::expected<T, std::string> on_main(F f) {
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    // The task holds the only promise: a task dropped unrun breaks it, which ends the wait.
    if (!proxy_->post_task([promise = std::move(promise), f = std::move(f)]() mutable {
          promise->set_value(f());
        })) {
      return std::unexpected(std::string("the window has closed"));
    }
    try {
      return answer.get();
    } catch (...) {  // the task was dropped unrun
      return std::unexpected(std::string("the window has closed"));
    }
  }

  std::shared_ptr<SdlProxy> proxy_;
};

// ---- window -----------------------------------------------------------------------------

class SdlWindow final : public Window {
 public:
  // Takes ownership of the SDL window; the shared pointers keep SDL itself, the loop's shared
  // state and the clipboard alive as long as this window.
  SdlWindow(SDL_Window* window, std::shared_ptr<SdlContext> context,
            std::shared_ptr<LoopShared> shared, std::shared_ptr<ClipboardPort> clipboard)
      : window_(window),
        context_(std::move(context)),
        shared_(std::move(shared)),
        clipboard_(std::move(clipboard)) {}
  // The body runs before the members are released, so SDL_DestroyWindow always comes before a
  // possible SDL_Quit from context_.
  ~SdlWindow() override { SDL_DestroyWindow(window_); }

  std::uint32_t id() const { return SDL_GetWindowID(window_); }

  // Size in physical pixels; negative values from SDL are clamped to 0 before the unsigned cast.
  PhysicalSize pixel_size() const {
    int w = 0;
    int h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    return {static_cast<std::uint32_t>(std::max(w, 0)), static_cast<std::uint32_t>(std::max(h, 0))};
  }

  // Reports 0 × 0 while minimised, whatever pixel size SDL gives.
  PhysicalSize client_size() const override {
    return is_minimised() ? PhysicalSize{} : pixel_size();
  }

  // Ratio of physical to logical width: a window 800 points wide drawn with 1600 pixels gives 2.0.
  // Returns 1.0 when either width is zero or unknown, rather than 0 or a division by zero.
  double scale_factor() const override {
    int points = 0;
    int h = 0;
    SDL_GetWindowSize(window_, &points, &h);
    const PhysicalSize pixels = pixel_size();
    if (points <= 0 || pixels.width == 0) {
      return 1.0;
    }
    return static_cast<double>(pixels.width) / points;
  }

  bool has_focus() const override { return (flags() & SDL_WINDOW_INPUT_FOCUS) != 0; }
  bool is_maximised() const override { return (flags() & SDL_WINDOW_MAXIMIZED) != 0; }
  bool is_minimised() const override { return (flags() & SDL_WINDOW_MINIMIZED) != 0; }
  bool is_fullscreen() const override { return (flags() & SDL_WINDOW_FULLSCREEN) != 0; }

  void set_fullscreen(bool on) override {
    // FULLSCREEN_DESKTOP is SDL's borderless full screen on the window's own display.
    if (SDL_SetWindowFullscreen(window_, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
      QM_WARN(kTarget, "full screen switch failed", {"error", SDL_GetError()});
    }
  }

  // Fields SDL cannot supply keep MonitorInfo's defaults; a window whose display is unknown
  // returns all of them.
  MonitorInfo monitor() const override {
    MonitorInfo info;
    const int display = SDL_GetWindowDisplayIndex(window_);
    if (display < 0) {
      return info;
    }
    if (const char* name = SDL_GetDisplayName(display)) {
      info.name = name;
    }
    SDL_DisplayMode mode{};
    // SDL reports 0 when it does not know the rate (always so under Xvfb).
    if (SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0) {
      // Hz to millihertz: 60 Hz becomes 60000.
      info.refresh_millihertz = static_cast<std::uint32_t>(mode.refresh_rate) * 1000u;
    }
    return info;
  }

  // Repeating the current value does nothing. Enabling only sets the flag, so later pre-edits are
  // forwarded; disabling also ends a composition in progress.
  void set_ime_allowed(bool allowed) override {
    if (allowed == shared_->ime_allowed) {
      return;
    }
    shared_->ime_allowed = allowed;
    if (!allowed && shared_->composing) {
      // Restarting text input makes the input method drop its composition; SDL reports
      // nothing for that, so the end of the composition is reported here.
      SDL_StopTextInput();
      SDL_StartTextInput();
      shared_->composing = false;
      // The window has no handler of its own; the loop delivers this from flush_synthetic after
      // the event it is handling.
      shared_->synthetic.push_back(WindowEvent{WindowEvent::ImeDisabled{}});
    }
  }

  // Each field is rounded to the nearest integer, halves away from zero, so x = 4.5 becomes 5.
  void set_ime_cursor_area(const ImeArea& area) override {
    // SDL's window coordinates are logical pixels.
    SDL_Rect rect{static_cast<int>(std::lround(area.x)), static_cast<int>(std::lround(area.y)),
                  static_cast<int>(std::lround(area.width)),
                  static_cast<int>(std::lround(area.height))};
    SDL_SetTextInputRect(&rect);
  }

  // The raw SDL_Window pointer, still owned by this object.
  void* native_handle() const override { return window_; }
  std::shared_ptr<ClipboardPort> clipboard() const override { return clipboard_; }

 private:
  std::uint32_t flags() const { return SDL_GetWindowFlags(window_); }

  SDL_Window* window_;
  std::shared_ptr<SdlContext> context_;
  std::shared_ptr<LoopShared> shared_;
  std::shared_ptr<ClipboardPort> clipboard_;
};

// ---- event loop -------------------------------------------------------------------------

std::atomic<bool> g_loop_created{false};

// Each flag covers both the left and the right key, because KMOD_SHIFT and the other masks combine
// the two sides.
InputEvent::Modifiers modifiers_of(SDL_Keymod mod) {
  return InputEvent::Modifiers{
      .shift = (mod & KMOD_SHIFT) != 0,
      .ctrl = (mod & KMOD_CTRL) != 0,
      .alt = (mod & KMOD_ALT) != 0,
      .super = (mod & KMOD_GUI) != 0,
  };
}

// The two side buttons become Other 3 and 4; any further button keeps SDL's own number.
InputButton button_of(std::uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return InputButton::Primary{};
    case SDL_BUTTON_RIGHT: return InputButton::Secondary{};
    case SDL_BUTTON_MIDDLE: return InputButton::Middle{};
    case SDL_BUTTON_X1: return InputButton::Other{3};  // back
    case SDL_BUTTON_X2: return InputButton::Other{4};  // forward
    default: return InputButton::Other{button};
  }
}

// EventLoopControl is a private base. The handler gets it only as the *this passed into its
// callbacks, and there it can create a window, ask to exit or set a wake-up deadline.
class SdlEventLoop final : public EventLoop, private EventLoopControl {
 public:
  // proxy_ reads context_ in its initialiser, which works because context_ is declared first and
  // so initialised first.
  explicit SdlEventLoop(std::shared_ptr<SdlContext> context)
      : context_(std::move(context)),
        shared_(std::make_shared<LoopShared>()),
        proxy_(std::make_shared<SdlProxy>(context_->user_event, context_->task_event)) {}
  // Frees queued payloads even if run was never called; close returns at once when run has already
  // closed the proxy.
  ~SdlEventLoop() override { proxy_->close(); }

  std::shared_ptr<EventLoopProxy> proxy() override { return proxy_; }

  // resumed comes first, so the handler can create its window before any event arrives. The loop
  // then blocks on SDL until an event comes or the deadline set through wait_until is reached.
  std::expected<void, std::string> run(EventHandler& handler) override {
    handler_ = &handler;
    handler.resumed(*this);
    flush_synthetic();
    std::expected<void, std::string> result;
    while (!exit_) {
      SDL_Event event;
      int got = 0;
      if (deadline_) {
        // Rounded up so the wait never ends before the deadline: 2.3 ms left waits 3 ms. A
        // deadline already past gives 0, and the clamp keeps far deadlines within SDL's int
        // timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
        const auto timeout =
            std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<int>::max());
        got = SDL_WaitEventTimeout(&event, static_cast<int>(timeout));
        // Judged by the clock, not by the return value, since a wait that also got an event may
        // have reached the deadline; the timer is then reported before that event is dispatched.
        if (Clock::now() >= *deadline_) {
          deadline_.reset();
          handler.new_events(*this, StartCause::ResumeTimeReached);
          flush_synthetic();
        }
      } else {
        // SDL_WaitEvent returns 0 only on an error, which ends the run with that error.
        got = SDL_WaitEvent(&event);
        if (got == 0) {
          result = std::unexpected(sdl_error("waiting for events"));
          break;
        }
      }
      // The first event, then everything already queued.
      while (got == 1 && !exit_) {
        dispatch(event);
        // Events that a handler call made up, such as ImeDisabled, reach the handler before the
        // next SDL event.
        flush_synthetic();
        got = SDL_PollEvent(&event);
      }
      // An event polled after exit was set is never dispatched; its payload, if it has one, is
      // freed here instead.
      if (got == 1) {
        free_payload(event);
      }
    }
    // Closing before returning frees every queued payload, so a clipboard call still waiting on
    // its task fails instead of blocking.
    proxy_->close();
    handler_ = nullptr;
    return result;
  }

 private:
  // -- EventLoopControl
  std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) override {
    // Every window is created for Vulkan, resizable and at full pixel density.
    Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (attributes.maximised) {
      flags |= SDL_WINDOW_MAXIMIZED;
    }
    // Each side is capped at 16384 before the cast to int.
    const int width = static_cast<int>(std::min<std::uint32_t>(attributes.width, 16384));
    const int height = static_cast<int>(std::min<std::uint32_t>(attributes.height, 16384));
    SDL_Window* raw = SDL_CreateWindow(attributes.title.c_str(), SDL_WINDOWPOS_UNDEFINED,
                                       SDL_WINDOWPOS_UNDEFINED, width, height, flags);
    if (raw == nullptr) {
      return std::unexpected(std::string(SDL_GetError()));
    }
    auto window =
        std::make_shared<SdlWindow>(raw, context_, shared_, std::make_shared<SdlClipboard>(proxy_));
    if (!attributes.logical_size) {
      // SDL sizes windows in logical pixels; a physical size is scaled back by the ratio.
      const PhysicalSize pixels = window->pixel_size();
      if (pixels.width != 0 && pixels.height != 0 &&
          (pixels.width != static_cast<std::uint32_t>(width) ||
           pixels.height != static_cast<std::uint32_t>(height))) {
        // Example: 1600 × 900 requested on a display with 2 pixels per point comes back as 3200 ×
        // 1800 pixels. The window is then resized to 1600·1600/3200 = 800 by 900·900/1800 = 450
        // points, which is 1600 × 900 pixels. The products are taken in 64 bits, and the check
        // above skips a zero pixel size.
        SDL_SetWindowSize(raw, static_cast<int>(std::int64_t{width} * width / pixels.width),
                          static_cast<int>(std::int64_t{height} * height / pixels.height));
      }
    }
    if (const auto& icon = attributes.icon) {
      set_icon(raw, *icon);
    }
    // Text input is started here once; set_ime_allowed stops it only to restart it at once.
    SDL_StartTextInput();
    // The loop keeps only a weak reference, so dispatch drops window events once the window is
    // gone; a later create_window replaces the tracked window.
    window_ = window;
    // Seeded from the current state, so the first check_modifiers or report_size emits only real
    // changes.
    modifiers_ = modifiers_of(SDL_GetModState());
    scale_ = window->scale_factor();
    return window;
  }

  void exit() override { exit_ = true; }
  // Clears any deadline, so the loop blocks until an event arrives.
  void wait() override { deadline_.reset(); }
  void wait_until(Instant deadline) override { deadline_ = deadline; }

  static void set_icon(SDL_Window* window, const WindowIcon& icon) {
    // Computed in 64 bits: a 32 × 32 icon needs 4096 bytes. The 4096-pixel cap keeps width * 4
    // within int.
    const std::uint64_t bytes = std::uint64_t{icon.width} * icon.height * 4;
    if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 ||
        bytes != icon.rgba.size()) {
      QM_WARN(kTarget, "window icon ignored: its pixels do not match its size",
              {"width", icon.width}, {"height", icon.height}, {"bytes", icon.rgba.size()});
      return;
    }
    // The surface wraps icon.rgba without copying, so freeing it right after SDL_SetWindowIcon
    // leaves the caller's bytes as they are.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<std::uint8_t*>(icon.rgba.data()), static_cast<int>(icon.width),
        static_cast<int>(icon.height), 32, static_cast<int>(icon.width * 4),
        SDL_PIXELFORMAT_RGBA32);
    if (surface == nullptr) {
      QM_WARN(kTarget, "window icon ignored", {"error", SDL_GetError()});
      return;
    }
    SDL_SetWindowIcon(window, surface);
    SDL_FreeSurface(surface);
  }

  // -- dispatch
  void emit(WindowEvent event) { handler_->window_event(*this, event); }

  // Stops as soon as the handler asks to exit; events not yet delivered stay queued in shared_.
  void flush_synthetic() {
    while (!shared_->synthetic.empty() && !exit_) {
      WindowEvent event = std::move(shared_->synthetic.front());
      shared_->synthetic.pop_front();
      emit(std::move(event));
    }
  }

  // Only the two registered types carry a heap payload; every other event is left alone.
  void free_payload(const SDL_Event& event) {
    if (event.type == context_->user_event) {
      delete static_cast<RenderThreadEvent*>(event.user.data1);
    }
    if (event.type == context_->task_event) {
      delete static_cast<std::function<void()>*>(event.user.data1);
    }
  }

  // Emits only on a real change, so a key event that leaves the modifiers as they were adds
  // nothing.
  void check_modifiers() {
    const InputEvent::Modifiers now = modifiers_of(SDL_GetModState());
    if (now != modifiers_) {
      modifiers_ = now;
      emit(WindowEvent{WindowEvent::ModifiersChanged{now}});
    }
  }

  // A changed scale is emitted before Resized, so the receiver has the new scale when the resize
  // arrives.
  void report_size(SdlWindow& window) {
    const double scale = window.scale_factor();
    if (scale != scale_) {
      scale_ = scale;
      emit(WindowEvent{WindowEvent::ScaleFactorChanged{scale}});
    }
    // Resized is sent on every call, whether or not the size changed.
    emit(WindowEvent{WindowEvent::Resized{window.client_size()}});
  }

  void dispatch(const SDL_Event& event) {
    if (event.type == context_->task_event) {
      // The unique_ptr deletes the task after it has run.
      std::unique_ptr<std::function<void()>> task(
          static_cast<std::function<void()>*>(event.user.data1));
      (*task)();
      return;
    }
    if (event.type == context_->user_event) {
      std::unique_ptr<RenderThreadEvent> payload(static_cast<RenderThreadEvent*>(event.user.data1));
      // The payload is moved out, and its box is freed when this returns.
      handler_->user_event(*this, std::move(*payload));
      return;
    }
    // SDL_QUIT is handled before the window lookup, so a quit still reaches the handler when no
    // window exists.
    if (event.type == SDL_QUIT) {
      emit(WindowEvent{WindowEvent::CloseRequested{}});
      return;
    }
    auto window = window_.lock();
    if (!window) {
      return;
    }
    // Read once per event; only pointer motion uses it.
    const double scale = window->scale_factor();
    switch (event.type) {
      case SDL_WINDOWEVENT:
        // Events for any other SDL window are ignored.
        if (event.window.windowID != window->id()) {
          return;
        }
        switch (event.window.event) {
          case SDL_WINDOWEVENT_SIZE_CHANGED:
          case SDL_WINDOWEVENT_MINIMIZED:
          case SDL_WINDOWEVENT_RESTORED:
          case SDL_WINDOWEVENT_MAXIMIZED:
          // Each of these can change the drawable size or the scale, so each gets a fresh report;
          // a minimise reports 0 × 0.
          case SDL_WINDOWEVENT_DISPLAY_CHANGED: report_size(*window); return;
          case SDL_WINDOWEVENT_CLOSE: emit(WindowEvent{WindowEvent::CloseRequested{}}); return;
          case SDL_WINDOWEVENT_FOCUS_GAINED:
          case SDL_WINDOWEVENT_FOCUS_LOST:
            emit(WindowEvent{
                WindowEvent::Focused{event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED}});
            // Modifiers may change while the window is unfocused; the check after each focus
            // change reports such a change.
            check_modifiers();
            return;
          case SDL_WINDOWEVENT_LEAVE: emit(WindowEvent{WindowEvent::PointerLeft{}}); return;
          case SDL_WINDOWEVENT_SHOWN:
          case SDL_WINDOWEVENT_EXPOSED: emit(WindowEvent{WindowEvent::Exposed{}}); return;
          default: emit(WindowEvent{WindowEvent::Other{}}); return;
        }
      case SDL_MOUSEMOTION:
        // SDL reports logical pixels; the window event is physical.
        emit(
            WindowEvent{WindowEvent::PointerMoved{event.motion.x * scale, event.motion.y * scale}});
        return;
      case SDL_MOUSEBUTTONDOWN:
      case SDL_MOUSEBUTTONUP:
        emit(WindowEvent{WindowEvent::PointerButton{event.type == SDL_MOUSEBUTTONDOWN,
                                                    button_of(event.button.button)}});
        return;
      case SDL_MOUSEWHEEL: {
        // When the system flips scrolling, SDL marks the direction as flipped and inverts the
        // values; multiplying by -1 gives the sign one meaning for both settings.
        const float flip = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
        emit(WindowEvent{
            WindowEvent::WheelLines{event.wheel.preciseX * flip, event.wheel.preciseY * flip}});
        return;
      }
      case SDL_KEYDOWN:
      case SDL_KEYUP:
        // Keys without a code carry std::nullopt; repeat is SDL's flag for auto-repeated key
        // downs.
        emit(WindowEvent{WindowEvent::Key{key_code_from_scancode(event.key.keysym.scancode),
                                          event.type == SDL_KEYDOWN, event.key.repeat != 0}});
        check_modifiers();
        return;
      case SDL_TEXTINPUT:
        // Committed text ends any composition, so disabling the input method afterwards queues no
        // ImeDisabled.
        shared_->composing = false;
        emit(WindowEvent{WindowEvent::TextCommitted{event.text.text}});
        return;
      case SDL_TEXTEDITING:
        // Pre-edits are dropped while the input method is disallowed. An empty pre-edit clears
        // composing, so it marks the end of a composition.
        if (shared_->ime_allowed) {
          shared_->composing = event.edit.text[0] != '\0';
          emit(WindowEvent{WindowEvent::ImePreedit{event.edit.text}});
        }
        return;
      default: emit(WindowEvent{WindowEvent::Other{}}); return;
    }
  }

  std::shared_ptr<SdlContext> context_;
  std::shared_ptr<LoopShared> shared_;
  std::shared_ptr<SdlProxy> proxy_;
  EventHandler* handler_ = nullptr;
  std::weak_ptr<SdlWindow> window_;
  // Set by wait_until; cleared by wait and once it has been reached.
  std::optional<Instant> deadline_;
  bool exit_ = false;
  // The last modifiers reported to the handler.
  InputEvent::Modifiers modifiers_;
  // The last scale reported; report_size compares against it.
  double scale_ = 1.0;
};

}  // namespace

std::expected<std::unique_ptr<EventLoop>, std::string> make_sdl_event_loop() {
  // exchange makes the check and the claim one step, so two threads cannot both pass; the flag
  // stays set even when SDL then fails to start.
  if (g_loop_created.exchange(true)) {
    return std::unexpected(std::string("an event loop was already created in this process"));
  }
  // Ctrl+C in the terminal arrives as SDL_QUIT, which closes the window cleanly.
  if (SDL_Init(SDL_INIT_VIDEO) != 0) {
    return std::unexpected(sdl_error("starting SDL's video subsystem"));
  }
  // Made only after SDL_Init succeeded; if the registration below fails, dropping it calls
  // SDL_Quit.
  auto context = std::make_shared<SdlContext>();
  // SDL_RegisterEvents returns the first of two consecutive ids, or (Uint32)-1 on failure.
  const Uint32 type = SDL_RegisterEvents(2);
  if (type == static_cast<Uint32>(-1)) {
    return std::unexpected(sdl_error("registering the render thread's event"));
  }
  context->user_event = type;
  context->task_event = type + 1;
  return std::make_unique<SdlEventLoop>(std::move(context));
}

// The engine's default entry: run_on gets the SDL loop, or the reason it could not be made.
std::expected<void, AppError> run(EngineConfig config, RendererFactory factory) {
  return run_on(make_sdl_event_loop(), std::move(config), std::move(factory));
}

// ---- key codes ------------------------------------------------------------------------

std::optional<std::uint8_t> key_code_from_scancode(int scancode) {
  // Offsets within each range: scancode E, four after A, gives key::KeyA + 4.
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) {
    return static_cast<std::uint8_t>(key::KeyA + (scancode - SDL_SCANCODE_A));
  }
  // SDL orders the digit row 1 to 9 and then 0, so 0 is matched in the switch below.
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) {
    return static_cast<std::uint8_t>(key::Digit1 + (scancode - SDL_SCANCODE_1));
  }
  if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) {
    return static_cast<std::uint8_t>(key::F1 + (scancode - SDL_SCANCODE_F1));
  }
  // F13 to F24 do not follow F12 in SDL's numbering, hence a range of their own.
  if (scancode >= SDL_SCANCODE_F13 && scancode <= SDL_SCANCODE_F24) {
    return static_cast<std::uint8_t>(key::F13 + (scancode - SDL_SCANCODE_F13));
  }
  // Keypad 0 likewise follows keypad 9 and is matched in the switch.
  if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) {
    return static_cast<std::uint8_t>(key::Numpad1 + (scancode - SDL_SCANCODE_KP_1));
  }
  switch (scancode) {
    case SDL_SCANCODE_0: return key::Digit0;
    case SDL_SCANCODE_RETURN: return key::Enter;
    case SDL_SCANCODE_ESCAPE: return key::Escape;
    case SDL_SCANCODE_BACKSPACE: return key::Backspace;
    case SDL_SCANCODE_TAB: return key::Tab;
    case SDL_SCANCODE_SPACE: return key::Space;
    case SDL_SCANCODE_MINUS: return key::Minus;
    case SDL_SCANCODE_EQUALS: return key::Equal;
    case SDL_SCANCODE_LEFTBRACKET: return key::BracketLeft;
    case SDL_SCANCODE_RIGHTBRACKET: return key::BracketRight;
    case SDL_SCANCODE_BACKSLASH: return key::Backslash;
    // The ISO key left of Enter (#~ on UK keyboards) is "Backslash" in the W3C codes.
    case SDL_SCANCODE_NONUSHASH: return key::Backslash;
    case SDL_SCANCODE_SEMICOLON: return key::Semicolon;
    case SDL_SCANCODE_APOSTROPHE: return key::Quote;
    case SDL_SCANCODE_GRAVE: return key::Backquote;
    case SDL_SCANCODE_COMMA: return key::Comma;
    case SDL_SCANCODE_PERIOD: return key::Period;
    case SDL_SCANCODE_SLASH: return key::Slash;
    case SDL_SCANCODE_CAPSLOCK: return key::CapsLock;
    case SDL_SCANCODE_PRINTSCREEN: return key::PrintScreen;
    case SDL_SCANCODE_SCROLLLOCK: return key::ScrollLock;
    case SDL_SCANCODE_PAUSE: return key::Pause;
    case SDL_SCANCODE_INSERT: return key::Insert;
    case SDL_SCANCODE_HOME: return key::Home;
    case SDL_SCANCODE_PAGEUP: return key::PageUp;
    case SDL_SCANCODE_DELETE: return key::Delete;
    case SDL_SCANCODE_END: return key::End;
    case SDL_SCANCODE_PAGEDOWN: return key::PageDown;
    case SDL_SCANCODE_RIGHT: return key::ArrowRight;
    case SDL_SCANCODE_LEFT: return key::ArrowLeft;
    case SDL_SCANCODE_DOWN: return key::ArrowDown;
    case SDL_SCANCODE_UP: return key::ArrowUp;
    case SDL_SCANCODE_NUMLOCKCLEAR: return key::NumLock;
    case SDL_SCANCODE_KP_DIVIDE: return key::NumpadDivide;
    case SDL_SCANCODE_KP_MULTIPLY: return key::NumpadMultiply;
    case SDL_SCANCODE_KP_MINUS: return key::NumpadSubtract;
    case SDL_SCANCODE_KP_PLUS: return key::NumpadAdd;
    case SDL_SCANCODE_KP_ENTER: return key::NumpadEnter;
    case SDL_SCANCODE_KP_0: return key::Numpad0;
    case SDL_SCANCODE_KP_PERIOD: return key::NumpadDecimal;
    case SDL_SCANCODE_KP_EQUALS: return key::NumpadEqual;
    case SDL_SCANCODE_KP_COMMA: return key::NumpadComma;
    case SDL_SCANCODE_NONUSBACKSLASH: return key::IntlBackslash;
    case SDL_SCANCODE_APPLICATION: return key::ContextMenu;
    case SDL_SCANCODE_POWER: return key::Power;
    case SDL_SCANCODE_MUTE: return key::AudioVolumeMute;
    case SDL_SCANCODE_VOLUMEUP: return key::AudioVolumeUp;
    case SDL_SCANCODE_VOLUMEDOWN: return key::AudioVolumeDown;
    case SDL_SCANCODE_INTERNATIONAL1: return key::IntlRo;
    case SDL_SCANCODE_INTERNATIONAL2: return key::KanaMode;
    case SDL_SCANCODE_INTERNATIONAL3: return key::IntlYen;
    case SDL_SCANCODE_INTERNATIONAL4: return key::Convert;
    case SDL_SCANCODE_INTERNATIONAL5: return key::NonConvert;
    case SDL_SCANCODE_LANG1: return key::Lang1;
    case SDL_SCANCODE_LANG2: return key::Lang2;
    case SDL_SCANCODE_LCTRL: return key::ControlLeft;
    case SDL_SCANCODE_LSHIFT: return key::ShiftLeft;
    case SDL_SCANCODE_LALT: return key::AltLeft;
    case SDL_SCANCODE_LGUI: return key::SuperLeft;
    case SDL_SCANCODE_RCTRL: return key::ControlRight;
    case SDL_SCANCODE_RSHIFT: return key::ShiftRight;
    case SDL_SCANCODE_RALT: return key::AltRight;
    case SDL_SCANCODE_RGUI: return key::SuperRight;
    case SDL_SCANCODE_AUDIONEXT: return key::MediaTrackNext;
    case SDL_SCANCODE_AUDIOPREV: return key::MediaTrackPrevious;
    case SDL_SCANCODE_AUDIOSTOP: return key::MediaStop;
    case SDL_SCANCODE_AUDIOPLAY: return key::MediaPlayPause;
    // Both SDL mute scancodes give the same key.
    case SDL_SCANCODE_AUDIOMUTE: return key::AudioVolumeMute;
    case SDL_SCANCODE_MEDIASELECT: return key::MediaSelect;
    case SDL_SCANCODE_MAIL: return key::LaunchMail;
    case SDL_SCANCODE_CALCULATOR: return key::LaunchApp2;
    case SDL_SCANCODE_COMPUTER: return key::LaunchApp1;
    case SDL_SCANCODE_AC_SEARCH: return key::BrowserSearch;
    case SDL_SCANCODE_AC_HOME: return key::BrowserHome;
    case SDL_SCANCODE_AC_BACK: return key::BrowserBack;
    case SDL_SCANCODE_AC_FORWARD: return key::BrowserForward;
    case SDL_SCANCODE_AC_STOP: return key::BrowserStop;
    case SDL_SCANCODE_AC_REFRESH: return key::BrowserRefresh;
    case SDL_SCANCODE_AC_BOOKMARKS: return key::BrowserFavorites;
    // A scancode listed nowhere above has no key code.
    default: return std::nullopt;
  }
}

}  // namespace qm_engine
