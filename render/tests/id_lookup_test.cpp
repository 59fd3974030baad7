// Region label records with their shared texts: each string is read from the table once.

#include "render/id_lookup.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qm_render::testing {
namespace {

// Encodes the texts and parses them back. The encoded bytes are kept in the caller's vector, which
// stays alive for the whole test alongside the returned table.
qm_assets::StringTable table_of(const std::vector<std::string>& texts,
                                std::vector<std::byte>& bytes) {
  bytes = *qm_assets::StringTable::encode(texts);
  return *qm_assets::StringTable::parse(bytes);
}

// Id 1 is the second text. A repeat lookup returns the same shared pointer without reading the
// table again, and each new id costs exactly one read.
TEST(IdLookup, OneIdSharesOneTextReadOnce) {
  std::vector<std::byte> bytes;
  const qm_assets::StringTable strings = table_of({"market", "dock"}, bytes);
  LabelCache cache(strings);
  const LabelRecord record{.string_id = 1};
  const auto first = id_lookup(cache, record);
  const auto second = id_lookup(cache, record);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first->text, "dock");
  EXPECT_EQ(first->text, second->text);  // the same shared text, not an equal copy
  EXPECT_EQ(cache.table_reads(), 1u);
  ASSERT_TRUE(id_lookup(cache, LabelRecord{.string_id = 0}));
  EXPECT_EQ(cache.table_reads(), 2u);
}

// An id past the table's end still yields an entry with an empty text, and it is cached like a
// real one. kNoString gives no result and reads nothing.
TEST(IdLookup, AMissingEntryIsTheEmptyTextAndNoIdIsNothing) {
  std::vector<std::byte> bytes;
  const qm_assets::StringTable strings = table_of({"market"}, bytes);
  LabelCache cache(strings);
  const auto missing = id_lookup(cache, LabelRecord{.string_id = 5});
  ASSERT_TRUE(missing);
  ASSERT_TRUE(missing->text);
  EXPECT_EQ(*missing->text, "");
  // Cached like any other entry.
  EXPECT_EQ(id_lookup(cache, LabelRecord{.string_id = 5})->text, missing->text);
  EXPECT_EQ(cache.table_reads(), 1u);
  EXPECT_FALSE(id_lookup(cache, LabelRecord{.string_id = qm_assets::kNoString}));
  EXPECT_EQ(cache.table_reads(), 1u);
}

// Float positions are widened to double exactly, and value and extra keep their full width. Any
// nonzero flag, 2 included, becomes true, and a default record resolves to zeros and false.
TEST(IdLookup, TheRecordsOtherFieldsAreWidened) {
  std::vector<std::byte> bytes;
  const qm_assets::StringTable strings = table_of({"market"}, bytes);
  LabelCache cache(strings);
  struct Row {
    LabelRecord record;
    std::array<double, 2> position;
    bool flag;
  };
  const std::vector<Row> rows = {
      {{.position = {1.5f, -2.25f}, .value = 7, .string_id = 0, .extra = 1ull << 40, .flag = 1},
       {1.5, -2.25},
       true},
      {{.position = {0.1f, 3e38f}, .value = 0xFFFFFFFF, .string_id = 0, .extra = ~0ull, .flag = 2},
       {static_cast<double>(0.1f), static_cast<double>(3e38f)},
       true},
      {{.string_id = 0}, {0, 0}, false},
  };
  for (const Row& row : rows) {
    const auto resolved = id_lookup(cache, row.record);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->position, row.position);
    EXPECT_EQ(resolved->value, row.record.value);
    EXPECT_EQ(resolved->extra, row.record.extra);
    EXPECT_EQ(resolved->flag, row.flag);
    EXPECT_EQ(*resolved->text, "market");
  }
}

}  // namespace
}  // namespace qm_render::testing
