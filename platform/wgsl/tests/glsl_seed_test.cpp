// Every shader the translator's tests use (the fuzz seeds) checks and writes GLSL for each of
// its entry points; in the sanitizer tree this runs the writer under ASan and UBSan.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wgsl/translate.hpp"

namespace {

std::vector<std::string> seed_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(QM_WGSL_SEEDS_DIR))
    if (entry.path().extension() == ".wgsl") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class GlslSeeds : public testing::TestWithParam<std::string> {};

TEST_P(GlslSeeds, EveryEntryPointWritesGlsl) {
  std::ifstream in(std::string(QM_WGSL_SEEDS_DIR) + "/" + GetParam() + ".wgsl", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  auto checked = qm_wgsl::check(text);
  ASSERT_TRUE(checked) << checked.error().to_string();
  for (const qm_wgsl::Decl* d : checked->module->decls) {
    if (d->kind != qm_wgsl::DeclKind::Function || d->stage == qm_wgsl::ShaderStage::None) continue;
    auto glsl = qm_wgsl::write_glsl(*checked->module, *d);
    EXPECT_TRUE(glsl) << d->name << ": " << glsl.error().to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(Wgsl, GlslSeeds, testing::ValuesIn(seed_names()), [](const auto& p) { return p.param; });

}  // namespace
