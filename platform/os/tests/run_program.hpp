#pragma once
// Tests that run a built program as a user would: its exit status and what it printed.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qm_os::testing {

struct ProgramRun {
  int status = -1;  // the exit code; -1 when the program could not start or was killed
  std::string out;
  std::string err;
};

// Variables to set (a value) or to remove (none) in the program's environment; the rest is
// ours.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program` (looked up on PATH when it has no slash) with `args` and waits for it. Its
// standard output and error go to "stdout.txt" and "stderr.txt" in `dir`, which must exist.
inline ProgramRun run_program(const std::filesystem::path& dir, const std::string& program,
                              std::vector<std::string> args, const EnvChanges& env = {}) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (!env.contains(entry.substr(0, entry.find('=')))) {
      env_text.push_back(entry);
    }
  }
  for (const auto& [name, value] : env) {
    if (value) {
      env_text.push_back(name + "=" + *value);
    }
  }
  std::vector<char*> envp;
  for (std::string& e : env_text) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  const std::filesystem::path out = dir / "stdout.txt";
  const std::filesystem::path err = dir / "stderr.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  ProgramRun run;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  auto read = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  run.out = read(out);
  run.err = read(err);
  return run;
}

}  // namespace qm_os::testing
