#pragma once
// The system clipboard as other threads reach it. The window system's clipboard belongs to the
// main thread: an implementation runs each call there and waits for the answer.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qm_engine {

class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;
  // The clipboard's text, none when it holds none, or why it could not be read.
  virtual std::expected<std::optional<std::string>, std::string> get_text() = 0;
  virtual std::expected<void, std::string> set_text(std::string_view text) = 0;
};

}  // namespace qm_engine
