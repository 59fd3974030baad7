#pragma once
// The window system as the engine's main thread sees it: an event loop that calls a handler,
// a proxy through which other threads wake it, and windows. The SDL implementation lives in
// sdl_window.*; tests drive the engine through fakes of these interfaces.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/messages/clipboard.hpp"
#include "engine/messages/messages.hpp"
#include "engine/pacing.hpp"

namespace qm_engine {

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct MonitorInfo {
  std::optional<std::string> name;
  std::optional<std::uint32_t> refresh_millihertz;  // none when the settings cannot be read
};

// RGBA pixels, row by row, 4 bytes each.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct WindowAttributes {
  std::string title;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool logical_size = false;  // width and height scale with the monitor's scale factor
  std::shared_ptr<const WindowIcon> icon;
  bool maximised = false;
};

// A window, shared between the main thread and the renderer's surface. Every operation
// belongs to the main thread; the render thread only keeps it alive.
class Window {
 public:
  virtual ~Window() = default;
  virtual PhysicalSize client_size() const = 0;
  // Physical pixels per logical pixel.
  virtual double scale_factor() const = 0;
  virtual bool has_focus() const = 0;
  virtual bool is_maximised() const = 0;
  virtual bool is_minimised() const = 0;
  // Full screen of any kind.
  virtual bool is_fullscreen() const = 0;
  // Borderless full screen on the window's monitor when true; windowed when false.
  virtual void set_fullscreen(bool on) = 0;
  virtual MonitorInfo monitor() const = 0;
  virtual void set_ime_allowed(bool allowed) = 0;
  // The input method's candidate area, logical pixels.
  virtual void set_ime_cursor_area(const ImeArea& area) = 0;
  // The platform's window object, for creating a GPU surface (an SDL_Window* here).
  virtual void* native_handle() const = 0;
  // The system clipboard for other threads: each call runs on the main thread. None when the
  // window system has no clipboard.
  virtual std::shared_ptr<ClipboardPort> clipboard() const { return nullptr; }
};

// Window events in the platform's terms, before they become engine messages.
struct WindowEvent {
  struct Resized {
    PhysicalSize size;
  };
  // The platform's proposed new size comes as a separate Resized.
  struct ScaleFactorChanged {
    double scale = 1.0;
  };
  // Physical pixels.
  struct PointerMoved {
    double x = 0;
    double y = 0;
  };
  struct PointerLeft {};
  struct PointerButton {
    bool pressed = false;
    InputButton button;
  };
  struct WheelLines {
    float x = 0;
    float y = 0;
  };
  // Physical pixels.
  struct WheelPixels {
    double x = 0;
    double y = 0;
  };
  struct ModifiersChanged {
    InputEvent::Modifiers modifiers;
  };
  struct Focused {
    bool focused = false;
  };
  struct ImeEnabled {};
  // Pre-edit text of a composition (its cursor range is not kept).
  struct ImePreedit {
    std::string text;
  };
  // Committed text, whether typed on a key or composed in an input method.
  struct TextCommitted {
    std::string text;
  };
  struct ImeDisabled {};
  // A key; `code` is none for a key without a physical code.
  struct Key {
    std::optional<std::uint8_t> code;
    bool pressed = false;
    bool repeat = false;
  };
  struct CloseRequested {};
  // The window's content must be drawn again: it was uncovered or shown.
  struct Exposed {};
  // Moved, drag and drop, touch, and the like: nothing for the engine.
  struct Other {};

  std::variant<Resized, ScaleFactorChanged, PointerMoved, PointerLeft, PointerButton, WheelLines,
               WheelPixels, ModifiersChanged, Focused, ImeEnabled, ImePreedit, TextCommitted,
               ImeDisabled, Key, CloseRequested, Exposed, Other>
      value;
};

// Why the event loop woke up, as far as the engine cares.
enum class StartCause : std::uint8_t {
  ResumeTimeReached,  // the instant of wait_until() passed
  Other,
};

// What a handler may do while the event loop calls it (main thread only).
class EventLoopControl {
 public:
  virtual ~EventLoopControl() = default;
  virtual std::expected<std::shared_ptr<Window>, std::string> create_window(
      const WindowAttributes& attributes) = 0;
  // Leave the loop once the current callback returns.
  virtual void exit() = 0;
  // Sleep until events arrive.
  virtual void wait() = 0;
  // Sleep until events arrive or `deadline` passes (then StartCause::ResumeTimeReached).
  virtual void wait_until(Instant deadline) = 0;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual void resumed(EventLoopControl& loop) = 0;
  virtual void window_event(EventLoopControl& loop, const WindowEvent& event) = 0;
  virtual void new_events(EventLoopControl& loop, StartCause cause) = 0;
  virtual void user_event(EventLoopControl& loop, RenderThreadEvent event) = 0;
};

// Posts RenderThreadEvents to the loop from any thread, waking it. Never blocks.
class EventLoopProxy {
 public:
  virtual ~EventLoopProxy() = default;
  // False, with the event dropped, once the loop has ended or the proxy was closed.
  virtual bool post(RenderThreadEvent event) = 0;
  // Drops what is queued and refuses what comes later, as when the loop has ended. The main
  // thread closes it before it waits for the render thread, which may itself be waiting for the
  // main thread to answer something it posted.
  virtual void close() = 0;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual std::shared_ptr<EventLoopProxy> proxy() = 0;
  // Runs until the handler calls exit(); an error when the loop itself fails.
  virtual std::expected<void, std::string> run(EventHandler& handler) = 0;
};

}  // namespace qm_engine
