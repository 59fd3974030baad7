#pragma once
// spirv-val, run on a translated module for the translator's tests.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qm_wgsl {

// spirv-val's verdict on `words` ("" when valid).
inline std::string spirv_val(const std::vector<uint32_t>& words) {
  const auto path =
      std::filesystem::temp_directory_path() / ("qm_wgsl_" + std::to_string(getpid()) + ".spv");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()),
             static_cast<std::streamsize>(words.size() * 4));
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(QM_SPIRV_VAL_PATH, QM_SPIRV_VAL_PATH, "--target-env", "vulkan1.3", path.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove(path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return out.empty() ? "spirv-val failed" : out;
}

}  // namespace qm_wgsl
