// Every shader the translator's tests use (the fuzz seeds) checks and writes GLSL for each of
// its entry points; in the sanitizer tree this runs the writer under ASan and UBSan.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wgsl/tests/seeds.hpp"
#include "platform/wgsl/translate.hpp"

namespace {

class GlslSeeds : public testing::TestWithParam<std::string> {};

TEST_P(GlslSeeds, EveryEntryPointWritesGlsl) {
  const std::string text = qm_wgsl::seeds::read_seed(GetParam());
  auto checked = qm_wgsl::check(text);
  ASSERT_TRUE(checked) << checked.error().to_string();
  for (const qm_wgsl::Decl* d : checked->module->decls) {
    if (d->kind != qm_wgsl::DeclKind::Function || d->stage == qm_wgsl::ShaderStage::None) continue;
    auto glsl = qm_wgsl::write_glsl(*checked->module, *d);
    EXPECT_TRUE(glsl) << d->name << ": " << glsl.error().to_string();
  }
}

INSTANTIATE_TEST_SUITE_P(Wgsl, GlslSeeds, testing::ValuesIn(qm_wgsl::seeds::seed_files()),
                         [](const auto& p) { return qm_wgsl::seeds::seed_name(p.param); });

}  // namespace
