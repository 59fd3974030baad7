#include "render/capture/script_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace qm_render::capture {

namespace {

std::string os_text(int error) { return std::system_category().message(error); }

// Closes the descriptor when the read ends, however it ends.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes, or the reason they cannot be had. One byte past the cap is asked for, so
// that a file of exactly the cap is told apart from a longer one without reading the rest.
std::expected<std::string, std::string> read_capped(const std::filesystem::path& path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(os_text(errno));
  }
  std::string bytes(kMaxScriptFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(os_text(errno));
    }
    if (n == 0) {
      break;
    }
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxScriptFileBytes) {
    return std::unexpected(std::string("the file is larger than 1 MiB"));
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace

std::string ScriptFileError::to_string() const {
  if (const auto* read = std::get_if<Read>(&value)) {
    return fmt::format("could not read the capture script {}: {}", read->path.string(),
                       read->source);
  }
  if (const auto* parse = std::get_if<Parse>(&value)) {
    return "capture script: " + parse->error.to_string();
  }
  return "capture script: " + std::get<Invalid>(value).message;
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
  if (!valid_utf8(*bytes)) {
    return std::unexpected(
        ScriptFileError{ScriptFileError::Read{path, std::string("the file is not UTF-8")}});
  }
  auto script = Script::parse(*bytes);
  if (!script) {
    ScriptError& error = script.error();
    if (error.kind == ScriptError::Kind::Read && error.read) {
      return std::unexpected(ScriptFileError{ScriptFileError::Parse{std::move(*error.read)}});
    }
    return std::unexpected(ScriptFileError{ScriptFileError::Invalid{std::move(error.message)}});
  }
  return std::move(script).value();
}

}  // namespace qm_render::capture
