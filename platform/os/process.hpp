#pragma once
// Starting another program: an argument vector (never a shell), optionally a pipe on its
// standard input, and nothing else inherited from us but the three standard descriptors.

#include <sys/types.h>

#include <cstdint>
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

// How a child ended: by exiting with a code, or killed by a signal.
struct ExitStatus {
  enum class Kind : std::uint8_t { Exited, Signaled };
  Kind kind = Kind::Exited;
  int value = 0;  // the exit code, or the signal's number

  static ExitStatus exited(int code) { return {Kind::Exited, code}; }
  static ExitStatus signaled(int signal) { return {Kind::Signaled, signal}; }
  bool success() const { return kind == Kind::Exited && value == 0; }
  // "exit status 3", "signal 9"
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// The error of a write that the system accepted without taking a single byte.
std::error_code write_zero_error();  // "failed to write whole buffer"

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
  // Writes all of `bytes` to the child's standard input, waiting while the pipe is full. A
  // child that has ended gives EPIPE (SIGPIPE is ignored, see ignore_sigpipe); interrupted
  // writes go on; a write that takes nothing gives write_zero_error().
  std::error_code write_stdin(std::string_view bytes);
  // Closes our end, so that the child reads end of input.
  void close_stdin();
  // Closes our end of the pipe and waits for the child to end. A child already waited for
  // (or none) gives ECHILD.
  std::expected<ExitStatus, std::error_code> wait();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

// The first regular file named `name` with execute permission in the folders of PATH, taken
// in order (empty entries skipped; "/usr/local/bin:/usr/bin:/bin" when PATH is unset); none
// when there is no such file.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Starts the program at `options.program` (a path: see find_program for a name). Every descriptor
// above standard error is closed in the child, since libraries (libcurl's sockets) leave theirs
// open across exec.
std::expected<Child, std::error_code> start_process(const ProcessOptions& options);

// Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the
// process. Called by start_process; safe to call more than once.
void ignore_sigpipe();

// The running program's own path.
std::expected<std::filesystem::path, std::error_code> current_executable();

}  // namespace qm_os
