#pragma once
// The engine shell's error: one variant per stage of a run.

#include <optional>
#include <string>
#include <variant>

namespace qm_engine {

struct AppError {
  // The window event loop could not be created or failed while running.
  struct EventLoop {
    std::string cause;
  };
  // The window could not be created.
  struct Window {
    std::string cause;
  };
  // A named thread could not be spawned (`name` set), or the job pool could not be built.
  struct Thread {
    std::optional<std::string> name;
    std::string cause;
  };
  // The renderer factory failed.
  struct Setup {
    std::string cause;
  };
  // The render thread ended with an error text.
  struct Render {
    std::string text;
  };

  std::variant<EventLoop, Window, Thread, Setup, Render> value;

  // One line: "event loop: {}", "could not create the window: {}", "could not spawn the {}
  // thread: {}", "could not build the job pool: {}", "renderer setup failed: {}",
  // "render thread stopped: {}".
  std::string to_string() const;
  // The variant name with its payload in parentheses: Render("...").
  std::string debug_string() const;
};

}  // namespace qm_engine
