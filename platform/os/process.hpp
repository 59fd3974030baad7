#pragma once
// Starting another program: an argument vector (never a shell), optionally a pipe on its
// standard input, and nothing else inherited from us but the three standard descriptors.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm_os {

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name, which is the program's path
  // The child's working folder; ours when none.
  std::optional<std::filesystem::path> working_dir;
  // A new pipe as the child's standard input; otherwise it shares ours.
  bool pipe_stdin = false;
};

// A started child. Dropping it closes our end of the pipe and does not wait: the child
// runs on by itself.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool has_stdin() const { return stdin_fd_ >= 0; }
  // Writes all of `bytes` to the child's standard input. A child that has ended gives EPIPE
  // (SIGPIPE is ignored, see ignore_sigpipe).
  std::error_code write_stdin(std::string_view bytes);
  // Closes our end, so that the child reads end of input.
  void close_stdin();
  // Waits for the child to end: its exit status, or 128 + the signal that ended it.
  std::expected<int, std::error_code> wait();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// Starts the program. Every descriptor above standard error is closed in the child, since
// libraries (libcurl's sockets) leave theirs open across exec.
std::expected<Child, std::error_code> start_process(const ProcessOptions& options);

// Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the
// process. Called by start_process; safe to call more than once.
void ignore_sigpipe();

// The running program's own path.
std::expected<std::filesystem::path, std::error_code> current_executable();

}  // namespace qm_os
