// The fuzz targets' WGSL dictionary names every builtin function and builtin value, so that
// the fuzzer can reach each of them; a row added to the tables without a dictionary entry fails
// here.

#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/wgsl/builtins.hpp"

namespace qm_wgsl {
namespace {

// The dictionary's entries, unquoted (its entries use no escapes but \" and \\).
std::set<std::string> dictionary_entries() {
  std::ifstream in(QM_WGSL_DICT);
  EXPECT_TRUE(in) << "no dictionary at " << QM_WGSL_DICT;
  std::set<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 2 || line.front() != '"' || line.back() != '"') continue;
    std::string entry;
    for (size_t i = 1; i + 1 < line.size(); ++i) {
      if (line[i] == '\\' && i + 2 < line.size()) ++i;
      entry += line[i];
    }
    out.insert(entry);
  }
  return out;
}

TEST(FuzzDictionary, NamesEveryBuiltinFunctionAndValue) {
  const std::set<std::string> entries = dictionary_entries();
  ASSERT_FALSE(entries.empty());
  for (auto k = static_cast<size_t>(Builtin::None) + 1;
       k <= static_cast<size_t>(Builtin::SubgroupAdd); ++k) {
    const std::string name(builtin_def(static_cast<Builtin>(k)).name);
    EXPECT_TRUE(entries.contains(name)) << name;
  }
  for (const BuiltinValueDef& v : builtin_values())
    EXPECT_TRUE(entries.contains(std::string(v.name))) << v.name;
  for (const char* word : {"fn", "var", "let", "const", "@vertex", "@workgroup_size", "<<=", "->"})
    EXPECT_TRUE(entries.contains(word)) << word;
}

}  // namespace
}  // namespace qm_wgsl
