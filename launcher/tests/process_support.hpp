#pragma once
// Running the built executables from tests: started with an argument vector (no shell), their
// standard output and error sent to files, waited for with a bound, and stopped by their id.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/tests/test_support.hpp"

extern char** environ;

namespace qm_launcher::testing_support {

// A started program. Dropping it kills the program if it still runs.
class Spawned {
 public:
  // Starts `args` (the program first) with its output in `dir`/{name}.out and .err.
  static std::optional<Spawned> start(const fs::path& dir, const std::string& name,
                                      std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Spawned s;
    s.out_ = dir / (name + ".out");
    s.err_ = dir / (name + ".err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, s.out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, s.err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const int spawned = posix_spawn(&s.pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    return s;
  }

  Spawned(Spawned&& other) noexcept
      : pid_(std::exchange(other.pid_, 0)),
        status_(other.status_),
        out_(std::move(other.out_)),
        err_(std::move(other.err_)) {}
  Spawned& operator=(Spawned&&) = delete;
  ~Spawned() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the program has ended within `limit` (-1 after a signal); none when it
  // still runs then.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (pid_ == 0) return status_;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = 0;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Waits until standard output holds `text` (true), or the program ends or `limit` passes.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      if (pid_ == 0 || wait(std::chrono::milliseconds(0)))
        return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  void signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  Spawned() = default;
  pid_t pid_ = 0;
  int status_ = -1;
  fs::path out_;
  fs::path err_;
};

}  // namespace qm_launcher::testing_support
