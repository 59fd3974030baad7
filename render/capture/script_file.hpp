#pragma once
// Reading a capture script from a file. The file is outside input of any size, so at most
// kMaxScriptFileBytes are ever taken into memory.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "render/capture/notation.hpp"
#include "render/capture/script.hpp"

namespace qm_render::capture {

// 1 MiB: far beyond any hand-written script, small enough to hold whole.
inline constexpr std::size_t kMaxScriptFileBytes = std::size_t{1} << 20;

struct ScriptFileError {
  // The file could not be read, or its bytes are no text: the operating system's text, or
  // "the file is larger than 1 MiB", "the file is not UTF-8".
  struct Read {
    std::filesystem::path path;
    std::string source;
  };
  // The reader refused the text.
  struct Parse {
    std::filesystem::path path;
    ReadError error;
  };
  // The script read but failed its checks.
  struct Invalid {
    std::filesystem::path path;
    std::string message;
  };
  std::variant<Read, Parse, Invalid> value;

  // "could not read the capture script {path}: {source}", "capture script: {path}:{error}"
  // (the reader's error starts with its line and column) or "capture script: {path}: {message}".
  std::string to_string() const;
  // The inner error of Read and Parse; empty for Invalid.
  std::vector<std::string> causes() const;
};

// Reads, parses and checks the script in the file at `path`.
std::expected<Script, ScriptFileError> read_script_file(const std::filesystem::path& path);

}  // namespace qm_render::capture
