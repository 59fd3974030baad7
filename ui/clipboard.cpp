/*
 * Adapts the engine's clipboard port to the UI's Clipboard interface: each call goes to the port
 * when one was given, otherwise to an in-process MemoryClipboard, and a failed copy is logged as a
 * warning.
 */
#include "ui/clipboard.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace qm_ui {

namespace {

class SystemClipboard final : public Clipboard {
 public:
  explicit SystemClipboard(std::shared_ptr<qm_engine::ClipboardPort> port)
      : port_(std::move(port)) {}

  std::optional<std::string> get_text() override {
    // Without a port, text copied earlier in this process comes back from memory_.
    if (!port_) return memory_.get_text();
    opened_ = true;
    auto text = port_->get_text();
    if (!text) return std::nullopt;
    return *text;
  }

  void set_text(std::string_view text) override {
    if (!port_) return memory_.set_text(text);
    opened_ = true;
    if (auto done = port_->set_text(text); !done)
      QM_WARN("qm_ui::clipboard", fmt::format("couldn't copy: {}", done.error()));
  }

 private:
  std::shared_ptr<qm_engine::ClipboardPort> port_;
  MemoryClipboard memory_;
  bool opened_ = false;
};

}  // namespace

std::unique_ptr<Clipboard> system_clipboard(std::shared_ptr<qm_engine::ClipboardPort> port) {
  return std::make_unique<SystemClipboard>(std::move(port));
}

}  // namespace qm_ui
