#pragma once
// The translator's seed shaders: those of its own tests (fuzz/translate_seeds), the GPU layer's
// WGSL tests (platform/gpu/tests/shaders) and the front end's valid corpus cases. The fuzz target
// starts from the same three folders.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm_wgsl::seeds {

inline std::vector<std::string> seed_files() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(QM_WGSL_SEEDS_DIR))
    if (entry.path().extension() == ".wgsl") files.push_back(entry.path().string());
  for (const auto& entry : std::filesystem::directory_iterator(QM_GPU_SHADER_DIR))
    if (entry.path().extension() == ".wgsl") files.push_back(entry.path().string());
  for (const auto& entry : std::filesystem::directory_iterator(QM_WGSL_CORPUS_DIR))
    if (entry.path().extension() == ".wgsl" && entry.path().stem().string().starts_with("valid_"))
      files.push_back(entry.path().string());
  std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
    return std::filesystem::path(a).stem() < std::filesystem::path(b).stem();
  });
  return files;
}

inline std::string read_seed(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A test name from a seed's path: its file name without the extension.
inline std::string seed_name(const std::string& path) {
  return std::filesystem::path(path).stem().string();
}

}  // namespace qm_wgsl::seeds
