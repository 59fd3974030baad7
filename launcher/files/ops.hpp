#pragma once
// File operations shared by install, self-update and publish, and the context phrases that
// name what was being done to which file when a system call failed ("copying {}: <system
// message>").

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/error.hpp"

namespace qm_launcher::files {

// A failed system call as an error value: the operating system's message.
qm::Error system_error(std::error_code ec);

// Success, or the system error of `ec`.
qm::Result<void> check(std::error_code ec);

// The context steps: a success passes through untouched, a failure is wrapped under the
// phrase, which names the path or paths as their text.
#define QM_LAUNCHER_CONTEXT_STEP(name, phrase)                                  \
  template <class T>                                                            \
  qm::Result<T> name(qm::Result<T> r, const std::filesystem::path& path) {      \
    return qm::with_context(std::move(r), std::string(phrase) + path.string()); \
  }
QM_LAUNCHER_CONTEXT_STEP(context_removing, "removing ")
QM_LAUNCHER_CONTEXT_STEP(context_opening, "opening ")
QM_LAUNCHER_CONTEXT_STEP(context_reading, "reading ")
QM_LAUNCHER_CONTEXT_STEP(context_starting, "starting ")
QM_LAUNCHER_CONTEXT_STEP(context_replacing, "replacing ")
QM_LAUNCHER_CONTEXT_STEP(context_creating, "creating ")
QM_LAUNCHER_CONTEXT_STEP(context_writing, "writing ")
QM_LAUNCHER_CONTEXT_STEP(context_copying_to, "copying to ")
QM_LAUNCHER_CONTEXT_STEP(context_copying, "copying ")
#undef QM_LAUNCHER_CONTEXT_STEP

template <class T>
qm::Result<T> context_moving_aside(qm::Result<T> r, const std::filesystem::path& path) {
  return qm::with_context(std::move(r), "moving " + path.string() + " aside");
}

template <class T>
qm::Result<T> context_moving_to(qm::Result<T> r, const std::filesystem::path& from,
                                const std::filesystem::path& to) {
  return qm::with_context(std::move(r), "moving " + from.string() + " to " + to.string());
}

struct FileDigest {
  std::uint64_t size = 0;  // bytes actually read
  std::string sha256;      // 64 lower-case hexadecimal digits
};

// Reads the file once, in 64 KiB pieces. Opening fails as "opening {}"; a failing read gives
// the system error alone. Safe to call from several threads at once.
qm::Result<FileDigest> sha256_file(const std::filesystem::path& path);

// Creates or replaces `path` with `text` as a whole: a reader, or a crash, never sees a part
// of it. The system error alone on failure.
qm::Result<void> write_text(const std::filesystem::path& path, std::string_view text);

// Moves `from` to `to`, replacing a file that stands there. The system error alone on failure.
qm::Result<void> rename_replacing(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

}  // namespace qm_launcher::files
