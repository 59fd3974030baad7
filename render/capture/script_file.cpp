/*
 * Loads a capture script from disk in three stages: reading at most kMaxScriptFileBytes, checking
 * that the bytes are UTF-8, and handing the text to Script::parse. The first stage that fails
 * gives the error, and ScriptFileError keeps the path alongside it. Its to_string and causes turn
 * that error into report text and the inner error.
 */
#include "render/capture/script_file.hpp"

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/os/file.hpp"

namespace qm_render::capture {

namespace {

// The file's bytes, or the reason they cannot be had.
std::expected<std::string, std::string> read_capped(const std::filesystem::path& path) {
  // file_too_large gets a fixed message naming the 1 MiB cap; any other error keeps the system's
  // own message.
  auto bytes = qm_os::read_file(path, kMaxScriptFileBytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error() == std::errc::file_too_large)
    return std::unexpected(std::string("the file is larger than 1 MiB"));
  return std::unexpected(bytes.error().message());
}

}  // namespace

std::string ScriptFileError::to_string() const {
  if (const auto* read = std::get_if<Read>(&value)) {
    return fmt::format("could not read the capture script {}: {}", read->path.string(),
                       read->source);
  }
  // The file leads, so that an editor or a terminal can jump to the line.
  if (const auto* parse = std::get_if<Parse>(&value)) {
    return fmt::format("capture script: {}:{}", parse->path.string(), parse->error.to_string());
  }
  const auto& invalid = std::get<Invalid>(value);
  return fmt::format("capture script: {}: {}", invalid.path.string(), invalid.message);
}

std::vector<std::string> ScriptFileError::causes() const {
  if (const auto* read = std::get_if<Read>(&value)) {
    return {read->source};
  }
  if (const auto* parse = std::get_if<Parse>(&value)) {
    return {parse->error.to_string()};
  }
  return {};
}

std::expected<Script, ScriptFileError> read_script_file(const std::filesystem::path& path) {
  auto bytes = read_capped(path);
  if (!bytes) {
    return std::unexpected(ScriptFileError{ScriptFileError::Read{path, std::move(bytes).error()}});
  }
  // This runs before parsing, so Script::parse only ever sees valid UTF-8.
  if (!valid_utf8(*bytes)) {
    return std::unexpected(
        ScriptFileError{ScriptFileError::Read{path, std::string("the file is not UTF-8")}});
  }
  auto script = Script::parse(*bytes);
  if (!script) {
    ScriptError& error = script.error();
    // An error becomes Parse only when it carries the reader's details; anything else, including a
    // Read kind without them, is reported as Invalid with the error's message.
    if (error.kind == ScriptError::Kind::Read && error.read) {
      return std::unexpected(ScriptFileError{ScriptFileError::Parse{path, std::move(*error.read)}});
    }
    return std::unexpected(
        ScriptFileError{ScriptFileError::Invalid{path, std::move(error.message)}});
  }
  return std::move(script).value();
}

}  // namespace qm_render::capture
