#pragma once
// The clipboard as the UI uses it from the render thread. The system's clipboard belongs to the
// window's main thread, so the system implementation hands every call to the engine's
// main-thread clipboard and waits for its answer.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/messages/clipboard.hpp"

namespace qm_ui {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; none when it holds no text or cannot be read.
  virtual std::optional<std::string> get_text() = 0;
  // Failures are logged ("couldn't copy: {}") and go no further.
  virtual void set_text(std::string_view text) = 0;
};

// The system clipboard through the engine's main thread; without a port (no window) it holds
// text for this process only.
std::unique_ptr<Clipboard> system_clipboard(std::shared_ptr<qm_engine::ClipboardPort> port);

// Text kept in memory: for tests and windowless runs.
class MemoryClipboard final : public Clipboard {
 public:
  std::optional<std::string> get_text() override { return text_; }
  void set_text(std::string_view text) override { text_ = std::string(text); }

 private:
  std::optional<std::string> text_;
};

}  // namespace qm_ui
