#include "platform/os/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include "platform/os/last_error.hpp"

extern char** environ;

namespace qm_os {

namespace {

// Frees the spawn attribute objects on every path out of start_process.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  bool ready = false;
  SpawnActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

class ProcessCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "qm_os::process"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

}  // namespace

std::string ExitStatus::to_string() const {
  return (kind == Kind::Exited ? "exit status " : "signal ") + std::to_string(value);
}

std::error_code write_zero_error() {
  static const ProcessCategory category;
  return std::error_code(1, category);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), stdin_fd_(other.stdin_fd_) {
  other.pid_ = -1;
  other.stdin_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_stdin();
    pid_ = other.pid_;
    stdin_fd_ = other.stdin_fd_;
    other.pid_ = -1;
    other.stdin_fd_ = -1;
  }
  return *this;
}

Child::~Child() { close_stdin(); }

std::error_code Child::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) {
    return std::make_error_code(std::errc::bad_file_descriptor);
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(stdin_fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) {
      return write_zero_error();  // retrying would spin for ever
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

std::expected<ExitStatus, std::error_code> Child::wait() {
  close_stdin();
  if (pid_ < 0) {
    // waitpid(-1) would reap whichever child ends first.
    return std::unexpected(std::make_error_code(std::errc::no_child_process));
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  pid_ = -1;
  if (WIFSIGNALED(status)) return ExitStatus::signaled(WTERMSIG(status));
  return ExitStatus::exited(WEXITSTATUS(status));
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  const char* variable = std::getenv("PATH");
  std::string_view rest = variable != nullptr ? variable : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat info {};
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) {
      return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
  }
}

std::expected<Child, std::error_code> start_process(const ProcessOptions& options) {
  ignore_sigpipe();
  SpawnActions actions;
  if (!actions.ready) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));

  int pipe_fds[2] = {-1, -1};
  if (options.pipe_stdin) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
    // dup2 in the child clears close-on-exec on descriptor 0 only.
    posix_spawn_file_actions_adddup2(&actions.actions, pipe_fds[0], 0);
  }
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions.actions, options.working_dir->c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

  std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> args = options.args;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions.actions, nullptr, argv.data(), environ);
  if (options.pipe_stdin) ::close(pipe_fds[0]);
  if (rc != 0) {
    if (options.pipe_stdin) ::close(pipe_fds[1]);
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  return Child(pid, options.pipe_stdin ? pipe_fds[1] : -1);
}

std::expected<std::filesystem::path, std::error_code> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec);
  return path;
}

}  // namespace qm_os
