/*
 * Tests the record layer shared by the asset readers. cast_records views a byte span as typed
 * little-endian records, checking alignment before length, and encode_records and RecordLayout
 * load and store write and read the same file order. Records::field reads one field at its fixed
 * offset without loading the whole record. Record sizes and alignments are pinned, and StringTable
 * parsing is checked for its order of checks, its lookups and its encoder round trip.
 */
#include "assets/records.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "assets/chunk.hpp"
#include "assets/mesh.hpp"
#include "assets/strings.hpp"
#include "base/bytes.hpp"

namespace {

using namespace qm_assets;
using Bytes = std::vector<std::byte>;

// A 16-byte aligned scratch buffer to cut sub-ranges from.
struct alignas(16) Scratch {
  // The buffer is 16-byte aligned, so a subspan's start offset alone decides its alignment. Offset
  // 2, for example, is 2-aligned but not 4-aligned.
  std::byte bytes[64]{};
};

TEST(CastRecords, ChecksAlignmentThenLength) {
  Scratch s;
  const std::span<const std::byte> all(s.bytes);
  struct Case {
    const char* name;
    std::size_t start, length;
    std::string result;  // the count, or the message
  };
  using R12 = Position;  // 12 bytes, 4-aligned
  // Position records are 12 bytes with alignment 4. 24 bytes give 2 records and 25 do not divide.
  // Alignment is checked first and even for an empty span, so offset 3 with length 0 still fails.
  const Case cases[] = {
      {"two records", 0, 24, "2"},
      {"partial", 0, 25, "positions: not a whole number of records"},
      {"misaligned", 2, 24, "positions: misaligned"},
      {"misaligned and partial: alignment first", 2, 25, "positions: misaligned"},
      {"empty", 0, 0, "0"},
      {"empty at an odd start", 3, 0, "positions: misaligned"},
  };
  for (const Case& c : cases) {
    auto view = cast_records<R12>(all.subspan(c.start, c.length), "positions");
    EXPECT_EQ(view ? std::to_string(view->size()) : view.error().to_string(), c.result) << c.name;
  }
  // A 2-byte offset suits records of alignment 2 and 1.
  EXPECT_TRUE(cast_records<OctNormal>(all.subspan(2, 8), "normals"));
  // Weights have alignment 1, so offset 3 works, and 24 bytes are two 12-byte records.
  EXPECT_TRUE(cast_records<VertexWeights>(all.subspan(3, 24), "weights"));
  // OctNormal has alignment 2, so offset 1 fails. 10 bytes do not divide into whole records while
  // 8 do.
  EXPECT_EQ(cast_records<OctNormal>(all.subspan(1, 8), "normals").error().to_string(),
            "normals: misaligned");
  EXPECT_EQ(cast_records<OctNormal>(all.subspan(2, 10), "normals").error().to_string(),
            "normals: not a whole number of records");
}

TEST(CastRecords, DecodesLittleEndianFieldsInFileOrder) {
  Scratch s;
  // A door leaf: instance 7, name 3, kind 2, then 13 carried words.
  qm::store_le<std::uint32_t>(s.bytes + 0, 7);
  // The 13 carried words start at byte 12, so word 12 sits at 12 + 4 × 12 = 60, the last four of
  // the 64 bytes.
  qm::store_le<std::uint32_t>(s.bytes + 4, 3);
  qm::store_le<std::uint32_t>(s.bytes + 8, 2);
  qm::store_le<std::uint32_t>(s.bytes + 60, 0xDEADBEEF);
  auto leaves =
      cast_records<DoorLeafRecord>(std::span<const std::byte>(s.bytes, 64), "door leaves");
  ASSERT_TRUE(leaves);
  ASSERT_EQ(leaves->size(), 1u);
  const DoorLeafRecord leaf = (*leaves)[0];
  EXPECT_EQ(leaf.instance, 7u);
  EXPECT_EQ(leaf.name, 3u);
  EXPECT_EQ(leaf.kind, 2u);
  EXPECT_EQ(leaf.words_12[12], 0xDEADBEEFu);

  // Nested records: a material's texture slots.
  MeshMaterialRecord m;
  // Sets a few bytes inside one nested slot so that the encoded offsets below can show where a
  // slot's fields land within the 144-byte record.
  m.slots[3].texture = 42;
  m.slots[3].wrap_u = kWrapMirror;
  m.slots[3].filter = kFilterNearest;
  m.carried_140 = 5;
  const Bytes encoded = encode_records(std::span<const MeshMaterialRecord>(&m, 1));
  ASSERT_EQ(encoded.size(), 144u);
  EXPECT_EQ(qm::load_le<std::uint32_t>(encoded.data() + 116), 42u);
  EXPECT_EQ(std::to_integer<int>(encoded[121]), kWrapMirror);
  EXPECT_EQ(std::to_integer<int>(encoded[123]), kFilterNearest);
  EXPECT_EQ(qm::load_le<std::uint32_t>(encoded.data() + 140), 5u);
  // Loading the encoded bytes back must give the same string indices, through slot 3's texture.
  const MeshMaterialRecord back = RecordLayout<MeshMaterialRecord>::load(encoded.data());
  EXPECT_EQ(back.string_indices(), m.string_indices());
}

TEST(CastRecords, OneFieldReadsAsTheWholeRecordHoldsIt) {
  // field_offset is evaluated at compile time, so these offsets are fixed facts of the layout.
  static_assert(field_offset(&InstanceRecord::piece) == 48);
  static_assert(field_offset(&InstanceRecord::name_2) == 76);
  static_assert(field_offset(&DoorLeafRecord::kind) == 8);
  std::vector<InstanceRecord> list(3);
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    // Every field gets a value that differs per record, and group is negative. A wrong stride,
    // offset or sign would show up as a mismatch.
    list[i].transform[11] = 100.0f + static_cast<float>(i);
    list[i].piece = 10 + i;
    list[i].name = 20 + i;
    list[i].tint = 30 + i;
    list[i].reach = 1.5f * static_cast<float>(i + 1);
    list[i].flags = 40 + i;
    list[i].name_2 = 50 + i;
    list[i].group = -static_cast<std::int32_t>(i) - 1;
    list[i].anchor_z = 60 + static_cast<std::int32_t>(i);
  }
  const Bytes encoded = encode_records(std::span<const InstanceRecord>(list));
  const Records<InstanceRecord> records(encoded);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const InstanceRecord whole = records[i];
    // Each single-field read must equal the same field of a whole-record load at the same index.
    EXPECT_EQ(records.field<&InstanceRecord::piece>(i), whole.piece);
    EXPECT_EQ(records.field<&InstanceRecord::name>(i), whole.name);
    EXPECT_EQ(records.field<&InstanceRecord::tint>(i), whole.tint);
    EXPECT_EQ(records.field<&InstanceRecord::reach>(i), whole.reach);
    EXPECT_EQ(records.field<&InstanceRecord::flags>(i), whole.flags);
    EXPECT_EQ(records.field<&InstanceRecord::name_2>(i), whole.name_2);
    EXPECT_EQ(records.field<&InstanceRecord::group>(i), whole.group);
    EXPECT_EQ(records.field<&InstanceRecord::anchor_z>(i), whole.anchor_z);
    EXPECT_EQ(whole.piece, list[i].piece);
    EXPECT_EQ(whole.group, list[i].group);
  }
}

TEST(CastRecords, RecordSizesAndAlignments) {
  // The sizes and alignments every reader depends on.
  EXPECT_EQ(RecordLayout<DriftLookRecord>::size, 4u);
  EXPECT_EQ(RecordLayout<DriftLookRecord>::align, 1u);
  EXPECT_EQ(RecordLayout<VertexWeights>::align, 1u);
  EXPECT_EQ(RecordLayout<PackedColour>::align, 2u);
  EXPECT_EQ(RecordLayout<InstanceRecord>::size, 92u);
  EXPECT_EQ(RecordLayout<WaterVertexRecord>::size, 40u);
  EXPECT_EQ(RecordLayout<LightSourceRecord>::size, 48u);
  EXPECT_EQ(RecordLayout<HaloRecord>::size, 48u);
  EXPECT_EQ(RecordLayout<std::uint16_t>::align, 2u);
}

// Lays out a string section as little-endian u32 head words followed by the raw text bytes. The
// head is a count and then count + 1 offsets into the text, so {2, 0, 3, 3} over "abc" gives "abc"
// and "".
Bytes string_section(std::vector<std::uint32_t> head, std::string_view text) {
  Bytes out(4 * head.size());
  for (std::size_t i = 0; i < head.size(); ++i)
    qm::store_le<std::uint32_t>(out.data() + 4 * i, head[i]);
  for (const char c : text) out.push_back(std::byte(static_cast<unsigned char>(c)));
  return out;
}

TEST(StringTable, ParseChecksInOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::string message;  // empty: valid
  };
  // Three bytes cannot hold the count word. A count of 2 needs three offsets, and a count of
  // 0xFFFFFFFF must be refused without overflowing the size sum. Offsets must never decrease or
  // pass the text, may start above 0, and may leave bytes after the last one.
  const Case cases[] = {
      {"empty table", string_section({0, 0}, ""), ""},
      {"three bytes", Bytes(3), "the string table is cut short"},
      {"count without offsets", string_section({2, 0, 3}, ""), "the string table is cut short"},
      {"huge count", string_section({0xFFFFFFFF, 0}, ""), "the string table is cut short"},
      {"abc and empty", string_section({2, 0, 3, 3}, "abc"), ""},
      {"decreasing", string_section({2, 0, 4, 3}, "abcd"),
       "the string table's offsets are out of order"},
      {"past the text", string_section({2, 0, 3, 5}, "abcd"),
       "the string table's offsets are out of order"},
      {"inside a character", string_section({2, 0, 1, 2}, "\xC3\xA9"),
       "the string table's offsets are out of order"},
      {"first offset above 0", string_section({1, 1, 3}, "xab"), ""},
      {"bytes after the last", string_section({1, 0, 1}, "ab"), ""},
      {"invalid UTF-8",
       string_section({1, 0, 3},
                      "a\xFF"
                      "b"),
       "the string table: invalid UTF-8 sequence at byte 1"},
      {"cut UTF-8", string_section({1, 0, 2}, "a\xE2\x82"),
       "the string table: incomplete UTF-8 sequence at byte 1"},
      {"surrogate", string_section({1, 0, 3}, "\xED\xA0\x80"),
       "the string table: invalid UTF-8 sequence at byte 0"},
      {"text before offsets checked", string_section({1, 9, 0}, "\xFF"),
       "the string table: invalid UTF-8 sequence at byte 0"},
  };
  // The last row has offsets 9 then 0, yet it reports UTF-8 at byte 0. The text is therefore
  // validated before the offsets, and byte positions count from the start of the text.
  for (const Case& c : cases) {
    auto t = StringTable::parse(c.bytes);
    EXPECT_EQ(t ? std::string() : t.error().to_string(), c.message) << c.name;
  }
}

TEST(StringTable, LookupAndEncodeRoundTrip) {
  const Bytes abc = string_section({2, 0, 3, 3}, "abc");
  auto t = StringTable::parse(abc);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 2u);
  EXPECT_EQ(t->get(0), "abc");
  EXPECT_EQ(t->get(1), "");
  // get returns nullopt for any index at or beyond the size, including kNoString. none_or_valid
  // accepts kNoString but not index 2.
  EXPECT_EQ(t->get(2), std::nullopt);
  EXPECT_EQ(t->get(kNoString), std::nullopt);
  EXPECT_TRUE(t->none_or_valid(kNoString));
  EXPECT_FALSE(t->none_or_valid(2));

  // An empty list encodes to a count of 0 and a single offset of 0.
  auto empty = StringTable::encode({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, string_section({0, 0}, ""));
  EXPECT_EQ(StringTable::parse(*empty)->get(0), std::nullopt);

  const std::vector<std::string> texts = {"ab", "c"};
  auto encoded = StringTable::encode(texts);
  ASSERT_TRUE(encoded);
  // "ab" and "c" share one text run, with offsets 0, 2 and 3.
  EXPECT_EQ(*encoded, string_section({2, 0, 2, 3}, "abc"));

  const std::vector<std::string> unicode = {"caf\xC3\xA9", "", "\xE2\x82\xAC"};
  const Bytes unicode_bytes = *StringTable::encode(unicode);  // the table views these bytes
  auto round = StringTable::parse(unicode_bytes);
  ASSERT_TRUE(round);
  // Multibyte and empty strings come back unchanged through the encode-then-parse round trip.
  for (std::uint32_t i = 0; i < unicode.size(); ++i) EXPECT_EQ(round->get(i), unicode[i]);
}

}  // namespace
