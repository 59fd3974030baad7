// The case corpus: each file of tests/corpus is one WGSL text whose first line states the
// expected outcome, "// expect: valid", "// expect: parse <headline>" or
// "// expect: invalid <headline>". The same files are checked against the independent
// validator by tools/wgsl_check.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/wgsl/wgsl.hpp"

namespace {

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(QM_WGSL_CORPUS_DIR))
    if (entry.path().extension() == ".wgsl") names.push_back(entry.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read(const std::string& name) {
  std::ifstream in(std::string(QM_WGSL_CORPUS_DIR) + "/" + name + ".wgsl", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Corpus : public testing::TestWithParam<std::string> {};

TEST_P(Corpus, GivesTheExpectedOutcome) {
  const std::string text = read(GetParam());
  const std::string prefix = "// expect: ";
  ASSERT_TRUE(text.starts_with(prefix)) << "the case must start with its expectation";
  const std::string expect = text.substr(prefix.size(), text.find('\n') - prefix.size());
  const auto checked = qm_wgsl::check(text);
  if (expect == "valid") {
    EXPECT_TRUE(checked.has_value()) << checked.error().text;
    return;
  }
  ASSERT_FALSE(checked.has_value()) << "accepted, but expected " << expect;
  const std::string kind =
      checked.error().kind == qm_wgsl::FailureKind::Parse ? "parse" : "invalid";
  EXPECT_EQ(expect, kind + " " + checked.error().diagnostic.message) << checked.error().text;
}

INSTANTIATE_TEST_SUITE_P(Wgsl, Corpus, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
