/*
 * Tests the mesh reader against cooked containers built from a box-mesh fixture. The table test
 * copies the fixture's encoded parts and applies one edit to a header word, a whole section or a
 * single record. It then re-encodes, parses, and compares the first error the reader reports, or
 * an empty string on success. The round-trip tests encode meshes with every optional stream, and
 * with none, and compare the parsed streams byte for byte. Further tests cover the encoder writing
 * files that the reader then rejects, the range scan over 16- and 32-bit indices, and the
 * octahedral normal words.
 */
#include "assets/mesh.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_assets;
using qm_cooked::Bytes;

// Runs the full path of encode, container parse and mesh parse, and turns success into an empty
// string so that valid cases can expect "" in the table.
std::string parse_message(const ContainerParts& parts) {
  const auto c = qm_cooked::parse(qm_cooked::encode(parts));
  auto mesh = MeshAsset::parse(c);
  return mesh ? std::string() : mesh.error().to_string();
}

// Rewrites one u32 of the MESH header.
void set_header_word(ContainerParts& parts, std::size_t offset, std::uint32_t value) {
  // Works on a copy of the MESH section and writes it back, so the offset must leave four bytes
  // inside the header. The table uses offset 0 for the vertex count, 4 for the index count, 8 for
  // the index width, 12 for the stream flags and 24 for the material count.
  Bytes head = qm_cooked::section_of(parts, "MESH");
  qm::store_le<std::uint32_t>(head.data() + offset, value);
  qm_cooked::set_section(parts, "MESH", head);
}

// Rewrites record number index of a section in place, at byte index times RecordLayout<R>::size.
// For example, 2-byte index 35 sits at bytes 70 and 71, and those are the last of the box's 36
// indices.
template <class R>
void edit_record(ContainerParts& parts, SectionTag tag, std::size_t index,
                 const std::function<void(R&)>& edit) {
  Bytes bytes = qm_cooked::section_of(parts, tag);
  R r = RecordLayout<R>::load(bytes.data() + index * RecordLayout<R>::size);
  edit(r);
  RecordLayout<R>::store(bytes.data() + index * RecordLayout<R>::size, r);
  qm_cooked::set_section(parts, tag, bytes);
}

// One table row. The name labels a failure, the edit is applied to a fresh copy of the base parts,
// and an empty message means the file must parse.
struct MeshCase {
  const char* name;
  std::function<void(ContainerParts&)> edit;
  std::string message;
};

// Several rows carry two faults at once and expect only the one the reader checks first. This pins
// down the order of the checks as well as the messages.
TEST(MeshAsset, RefusesInconsistentFilesWithTheFirstFault) {
  using qm_cooked::set_section;
  const std::vector<MeshCase> cases = {
      {"valid", [](ContainerParts&) {}, ""},
      {"wrong kind", [](ContainerParts& p) { p.kind = AssetKind::Texture; },
       "a texture file, not a mesh"},
      {"unknown kind", [](ContainerParts& p) { p.kind = AssetKind{77}; },
       "a unknown file, not a mesh"},
      {"no header", [](ContainerParts& p) { set_section(p, "MESH", std::nullopt); },
       "no MESH section"},
      {"short header", [](ContainerParts& p) { set_section(p, "MESH", Bytes(60)); },
       "mesh header: 60 bytes"},
      {"index width 3", [](ContainerParts& p) { set_header_word(p, 8, 3); }, "3-byte indices"},
      {"no IDX before the width",
       [](ContainerParts& p) {
         // Width 3 together with a missing IDX section gives the missing-section error, so the
         // presence of IDX is checked before the width.
         set_header_word(p, 8, 3);
         set_section(p, "IDX ", std::nullopt);
       },
       "no IDX section"},
      {"odd index bytes", [](ContainerParts& p) { set_section(p, "IDX ", Bytes(73)); },
       "indices: not a whole number of records"},
      {"wide view of narrow indices",
       [](ContainerParts& p) {
         // The 74 bytes split into 37 records at width 2 but leave 74 / 4 = 18.5 records at width
         // 4. The record size therefore follows the header's width.
         set_header_word(p, 8, 4);
         set_section(p, "IDX ", Bytes(74));
       },
       "indices: not a whole number of records"},
      {"no positions", [](ContainerParts& p) { set_section(p, "POS ", std::nullopt); },
       "no POS section"},
      {"partial normals", [](ContainerParts& p) { set_section(p, "NRM ", Bytes(4 * 24 + 2)); },
       "normals: not a whole number of records"},
      {"UV flag without UVs", [](ContainerParts& p) { set_header_word(p, 12, kStreamUvs); },
       "the UVs don't match the header"},
      {"UVs without the flag", [](ContainerParts& p) { set_section(p, "UV0 ", Bytes(4 * 24)); },
       "the UVs don't match the header"},
      {"tangents without the flag",
       [](ContainerParts& p) { set_section(p, "TAN ", Bytes(8 * 24)); },
       "the tangents don't match the header"},
      {"weight flag only", [](ContainerParts& p) { set_header_word(p, 12, kStreamWeights); },
       "the weights don't match the header"},
      {"partial colours",
       [](ContainerParts& p) {
         // Setting the colour flag makes COL expected. Its 9 bytes cannot be split into whole
         // colour records.
         set_header_word(p, 12, kStreamColours);
         set_section(p, "COL ", Bytes(9));
       },
       "colours: not a whole number of records"},
      {"no SUBM", [](ContainerParts& p) { set_section(p, "SUBM", std::nullopt); },
       "no SUBM section"},
      {"partial draw ranges", [](ContainerParts& p) { set_section(p, "DRAW", Bytes(12)); },
       "draw ranges: not a whole number of records"},
      {"no MATL", [](ContainerParts& p) { set_section(p, "MATL", std::nullopt); },
       "no MATL section"},
      {"no strings", [](ContainerParts& p) { set_section(p, "STR ", std::nullopt); },
       "no STR section"},
      {"broken strings", [](ContainerParts& p) { set_section(p, "STR ", Bytes(2)); },
       "the string table is cut short"},
      {"vertex count", [](ContainerParts& p) { set_header_word(p, 0, 23); },
       "the positions don't match the vertex count"},
      {"one normal short", [](ContainerParts& p) { set_section(p, "NRM ", Bytes(4 * 23)); },
       "the normals don't match the vertex count"},
      {"weights short",
       [](ContainerParts& p) {
         // The weight flag is set and WGT holds 23 records of 12 bytes for 24 vertices. The record
         // size is right but the count is one short.
         set_header_word(p, 12, kStreamWeights);
         set_section(p, "WGT ", Bytes(12 * 23));
       },
       "the weights don't match the vertex count"},
      {"no levels",
       [](ContainerParts& p) {
         // Zeroes two header words and empties LODS and DRAW so that the tables agree with the
         // header. The only fault left is a mesh with zero levels.
         set_header_word(p, 20, 0);
         set_header_word(p, 16, 0);
         set_section(p, "LODS", Bytes{});
         set_section(p, "DRAW", Bytes{});
       },
       "a mesh without levels"},
      {"index count", [](ContainerParts& p) { set_header_word(p, 4, 35); },
       "the mesh's tables don't match its header"},
      {"material count", [](ContainerParts& p) { set_header_word(p, 24, 2); },
       "the mesh's tables don't match its header"},
      {"draw range count", [](ContainerParts& p) { set_section(p, "DRAW", Bytes(16)); },
       "the mesh's tables don't match its header"},
      {"missing material",
       [](ContainerParts& p) {
         // Submesh 0 points at material 1. The default box has one material, since a header count
         // of 2 is reported as a table mismatch.
         edit_record<std::uint32_t>(p, "SUBM", 0, [](std::uint32_t& m) { m = 1; });
       },
       "a submesh names a missing material"},
      {"draw range wraps",
       [](ContainerParts& p) {
         // In 32-bit arithmetic, 0xFFFFFFFF + 2 wraps to 1, which would lie inside the 36 indices.
         // The expected error shows that the end of a range is computed without wrapping.
         edit_record<DrawRange>(p, "DRAW", 0, [](DrawRange& r) { r = {0xFFFFFFFF, 2}; });
       },
       "a draw range runs past the indices"},
      {"draw range one past",
       [](ContainerParts& p) {
         // A range starting at 1 with 36 indices ends at 37, one past the last of the 36.
         edit_record<DrawRange>(p, "DRAW", 0, [](DrawRange& r) { r = {1, 36}; });
       },
       "a draw range runs past the indices"},
      {"draw range to the end",
       [](ContainerParts& p) {
         // A range starting at 30 with 6 indices ends exactly at 36, so an end equal to the index
         // count is accepted.
         edit_record<DrawRange>(p, "DRAW", 0, [](DrawRange& r) { r = {30, 6}; });
       },
       ""},
      {"index equals the vertex count",
       [](ContainerParts& p) {
         // The box has 24 vertices, so index 24 is the first value out of range.
         edit_record<std::uint16_t>(p, "IDX ", 35, [](std::uint16_t& i) { i = 24; });
       },
       "an index names a missing vertex"},
      {"index just inside",
       [](ContainerParts& p) {
         // 23 is the highest vertex number the box has, so the file must parse.
         edit_record<std::uint16_t>(p, "IDX ", 35, [](std::uint16_t& i) { i = 23; });
       },
       ""},
      {"material name past the strings",
       [](ContainerParts& p) {
         // String 1 lies past the end of the box's string table.
         edit_record<MeshMaterialRecord>(p, "MATL", 0, [](MeshMaterialRecord& m) { m.name = 1; });
       },
       "a material names a missing string"},
      {"last texture slot past the strings",
       [](ContainerParts& p) {
         // Faulting only slot 4 shows that the string check reaches the last texture slot and not
         // just the material's own name.
         edit_record<MeshMaterialRecord>(p, "MATL", 0,
                                         [](MeshMaterialRecord& m) { m.slots[4].texture = 1; });
       },
       "a material names a missing string"},
      {"no names anywhere",
       [](ContainerParts& p) {
         // kNoString in both name fields is accepted, so absent names pass the string check.
         edit_record<MeshMaterialRecord>(p, "MATL", 0, [](MeshMaterialRecord& m) {
           m.name = kNoString;
           m.name_2 = kNoString;
         });
       },
       ""},
  };
  // Built once and copied for each row, so that edits never pile up across cases.
  const ContainerParts base = qm_cooked::mesh_parts(qm_cooked::box_mesh());
  for (const MeshCase& c : cases) {
    ContainerParts parts = base;
    c.edit(parts);
    EXPECT_EQ(parse_message(parts), c.message) << c.name;
  }
}

// Runs twice, with 2-byte and with 4-byte indices, so both index encodings round-trip through the
// same checks.
TEST(MeshAsset, EncodeThenParseGivesBackEveryStream) {
  for (const bool wide : {false, true}) {
    // Every optional stream is switched on, with half-float UVs, two submeshes and three levels,
    // so that every section and flag is written.
    const MeshData data = qm_cooked::box_mesh({.wide_indices = wide,
                                               .tangents = true,
                                               .uvs = true,
                                               .uvs_half_float = true,
                                               .colours = true,
                                               .weights = true,
                                               .submeshes = 2,
                                               .levels = 3,
                                               .texture = "texture:crate"});
    const Bytes file = qm_cooked::mesh_file(data);
    const CookedContainer c = qm_cooked::parse(file);
    auto mesh = MeshAsset::parse(c);
    ASSERT_TRUE(mesh) << mesh.error().to_string();
    const MeshHeader& h = mesh->header;
    EXPECT_EQ(h.vertex_count, 24u);
    EXPECT_EQ(h.index_count, 36u);
    EXPECT_EQ(h.index_width, wide ? 4u : 2u);
    // Five flag bits are set, for a total of 31, matching the five optional stream choices above.
    EXPECT_EQ(h.stream_flags, 1u + 2 + 4 + 8 + 16);
    EXPECT_EQ(h.submesh_count, 2u);
    EXPECT_EQ(h.level_count, 3u);
    EXPECT_EQ(h.material_count, 2u);
    EXPECT_EQ(h.bounds_min, data.bounds_min);
    EXPECT_EQ(h.bounds_max, data.bounds_max);
    EXPECT_EQ(h.bounding_radius, data.bounding_radius);

    // The parsed streams are views into the file bytes. Copying a view into a Bytes vector lets it
    // be compared with the fixture's own record encoding.
    const auto same_bytes = [](std::span<const std::byte> a, const Bytes& b) {
      return Bytes(a.begin(), a.end()) == b;
    };
    EXPECT_TRUE(same_bytes(mesh->positions.bytes(), qm_cooked::records(data.positions)));
    EXPECT_TRUE(same_bytes(mesh->normals.bytes(), qm_cooked::records(data.normals)));
    EXPECT_TRUE(same_bytes(mesh->tangents->bytes(), qm_cooked::records(*data.tangents)));
    EXPECT_TRUE(same_bytes(mesh->uvs->bytes(), qm_cooked::records(*data.uvs)));
    EXPECT_TRUE(same_bytes(mesh->colours->bytes(), qm_cooked::records(*data.colours)));
    EXPECT_TRUE(same_bytes(mesh->weights->bytes(), qm_cooked::records(*data.weights)));
    EXPECT_TRUE(same_bytes(mesh->draw_ranges.bytes(), qm_cooked::records(data.draw_ranges)));
    EXPECT_TRUE(same_bytes(mesh->materials.bytes(), qm_cooked::records(data.materials)));
    // IndexView yields a u32 for either width. std::visit widens the fixture's 16- or 32-bit list
    // the same way, so one loop covers both files.
    for (std::size_t i = 0; i < 36; ++i) {
      const std::uint32_t expected =
          std::visit([i](const auto& list) -> std::uint32_t { return list[i]; }, data.indices);
      ASSERT_EQ(mesh->indices[i], expected);
    }
    // S = 2, L = 3: six ranges, level-major; range 4 is submesh 0 of level 2.
    ASSERT_EQ(mesh->draw_ranges.size(), 6u);
    // With S = 2, range 4 belongs to submesh 4 % 2 = 0, whose material must be 0.
    EXPECT_EQ(mesh->submeshes[4 % 2], 0u);
    EXPECT_EQ(mesh->draw_ranges[4].first, mesh->draw_ranges[0].first);
    // The slot holds a string index. Resolving it through the parsed table must give back the
    // fixture's texture text.
    EXPECT_EQ(mesh->strings.get(mesh->materials[0].slots[0].texture), "texture:crate");
    EXPECT_EQ(mesh->levels[2], data.levels[2]);
  }
}

TEST(MeshAsset, EncodesOnlyTheStreamsItHas) {
  MeshData data = qm_cooked::box_mesh();
  // Only the half-float flag is set, with no UV list. The stream flags below must still read 0.
  data.uvs_half_float = true;  // without UVs the flag stays clear
  const CookedContainer c = qm_cooked::parse(qm_cooked::mesh_file(data));
  std::vector<std::string> tags;
  // to_text drops the trailing space of four-character tags, so "POS " is listed as "POS".
  for (const SectionEntry& e : c.entries()) tags.push_back(e.tag.to_text());
  // No TAN, UV0, COL or WGT section is written when its stream is absent, and the remaining
  // sections keep this order.
  EXPECT_EQ(tags, (std::vector<std::string>{"MESH", "POS", "NRM", "IDX", "SUBM", "LODS", "DRAW",
                                            "MATL", "STR"}));
  auto mesh = MeshAsset::parse(c);
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->header.stream_flags, 0u);
  EXPECT_FALSE(mesh->tangents || mesh->uvs || mesh->colours || mesh->weights);
}

TEST(MeshAsset, EncoderDoesNotCheckButTheReaderDoes) {
  MeshData data = qm_cooked::box_mesh();
  // Leaves 23 normals for 24 vertices. The encoder still succeeds, and only MeshAsset::parse
  // reports the mismatch.
  data.normals.pop_back();
  auto bytes = mesh::encode(data);
  ASSERT_TRUE(bytes);
  const CookedContainer c = qm_cooked::parse(*bytes);
  EXPECT_EQ(MeshAsset::parse(c).error().to_string(), "the normals don't match the vertex count");
}

TEST(MeshAsset, WeightsAreByteAlignedRecords) {
  // 12 x V bytes is accepted even though a 12-byte record of bytes has alignment 1.
  const CookedContainer c =
      qm_cooked::parse(qm_cooked::mesh_file(qm_cooked::box_mesh({.weights = true})));
  auto mesh = MeshAsset::parse(c);
  ASSERT_TRUE(mesh);
  // 24 records of 12 bytes each, one per box vertex.
  EXPECT_EQ(mesh->weights->size(), 24u);
  EXPECT_EQ((*mesh->weights)[5].weights[0], 255);
}

// check_indices is true when some index in [first, last) is at least the given limit. With {0, 1,
// 9, 2}, a limit of 9 finds the 9, a limit of 10 finds nothing, range [3, 4) holds only 2, which
// is below 3, and an empty range finds nothing.
TEST(MeshAsset, CheckIndicesLooksOnlyAtItsRange) {
  const Bytes bytes = qm_cooked::records(std::vector<std::uint32_t>{0, 1, 9, 2});
  const IndexView view(4, bytes);
  EXPECT_TRUE(MeshAsset::check_indices(view, 0, 4, 9));
  EXPECT_FALSE(MeshAsset::check_indices(view, 0, 4, 10));
  EXPECT_FALSE(MeshAsset::check_indices(view, 3, 4, 3));
  EXPECT_FALSE(MeshAsset::check_indices(view, 2, 2, 0));

  // Unsigned order across the sign bit, and 16-bit indices against any vertex count.
  const Bytes high = qm_cooked::records(std::vector<std::uint32_t>{0x80000000u, 0x7FFFFFFFu, 0});
  const IndexView high_view(4, high);
  // The indices are compared as unsigned values. 0x80000000 is below 0x80000001, and at a limit of
  // 0x80000000 it is caught.
  EXPECT_FALSE(MeshAsset::check_indices(high_view, 0, 3, 0x80000001u));
  EXPECT_TRUE(MeshAsset::check_indices(high_view, 0, 3, 0x80000000u));
  // A limit of 0 catches any index at all, here the 0 at position 2.
  EXPECT_TRUE(MeshAsset::check_indices(high_view, 2, 3, 0));
  const Bytes top = qm_cooked::records(std::vector<std::uint32_t>{0xFFFFFFFFu});
  EXPECT_TRUE(MeshAsset::check_indices(IndexView(4, top), 0, 1, 0xFFFFFFFFu));
  EXPECT_TRUE(MeshAsset::check_indices(IndexView(4, top), 0, 1, 0));
  EXPECT_FALSE(MeshAsset::check_indices(IndexView(4, top), 1, 1, 0));  // an empty range
}

// Long lists are scanned in rows of several indices with a one-by-one tail: an index too high
// must be found wherever it stands, in a row or in the tail, and only inside the range.
TEST(MeshAsset, CheckIndicesFindsAnIndexAnywhereInALongList) {
  // 75 indices, which is 64 + 8 + 3, so that the bad index lands in every row position and in the
  // tail across the loop.
  constexpr std::size_t kCount = 75;  // rows of 16 and 8 with a tail after them
  for (const std::uint32_t width : {2u, 4u}) {
    // 300 keeps every value within 16 bits. 0x90000000 puts all the 32-bit values above the sign
    // bit.
    const std::uint32_t vertices = width == 2 ? 300 : 0x90000000u;
    for (std::size_t bad = 0; bad < kCount; ++bad) {
      SCOPED_TRACE(testing::Message() << width << "-byte indices, too high at " << bad);
      std::vector<std::uint32_t> values(kCount);
      // Values cycle from vertices - 1 down to vertices - 7, all below the limit, so only
      // values[bad] can be caught.
      for (std::size_t i = 0; i < kCount; ++i) values[i] = (vertices - 1) - i % 7;
      values[bad] = vertices;
      const Bytes bytes =
          width == 2 ? qm_cooked::records(std::vector<std::uint16_t>(values.begin(), values.end()))
                     : qm_cooked::records(values);
      const IndexView view(width, bytes);
      EXPECT_TRUE(MeshAsset::check_indices(view, 0, kCount, vertices));
      // With the limit one higher, even the bad value fits.
      EXPECT_FALSE(MeshAsset::check_indices(view, 0, kCount, vertices + 1));
      // The ranges ending before bad and starting after it must not report it. A range that just
      // includes it must report it.
      EXPECT_FALSE(MeshAsset::check_indices(view, 0, bad, vertices));
      EXPECT_FALSE(MeshAsset::check_indices(view, bad + 1, kCount, vertices));
      EXPECT_TRUE(MeshAsset::check_indices(view, bad / 2, bad + 1, vertices));
    }
  }
}

TEST(MeshAsset, CheckIndicesOf16BitIndices) {
  const Bytes narrow = qm_cooked::records(std::vector<std::uint16_t>{3, 0xFFFF, 7});
  const IndexView view(2, narrow);
  // 0xFFFF is the largest 16-bit index. Any limit above it, up to 0xFFFFFFFF, finds nothing.
  EXPECT_TRUE(MeshAsset::check_indices(view, 0, 3, 0xFFFF));
  EXPECT_FALSE(MeshAsset::check_indices(view, 0, 3, 0x10000));
  EXPECT_FALSE(MeshAsset::check_indices(view, 0, 3, 0xFFFFFFFFu));
  EXPECT_TRUE(MeshAsset::check_indices(view, 2, 3, 7));
  EXPECT_FALSE(MeshAsset::check_indices(view, 2, 3, 8));
}

TEST(OctahedralNormal, EncodesTheDocumentedWords) {
  // The zero vector gives the same word as +z. Each axis maps to a signed 16-bit value scaled by
  // 32767.
  EXPECT_EQ(encode_octahedral_normal(0, 0, 0), 0u);
  EXPECT_EQ(encode_octahedral_normal(0, 0, 1), 0u);
  // x goes in the low 16 bits and y in the high 16 bits, so +x gives 0x7FFF below and +y gives
  // 0x7FFF above.
  EXPECT_EQ(encode_octahedral_normal(1, 0, 0), 0x00007FFFu);
  // -z folds to both halves at 0x7FFF.
  EXPECT_EQ(encode_octahedral_normal(0, 0, -1), 0x7FFF7FFFu);
  EXPECT_EQ(encode_octahedral_normal(-1, 0, 0), 0x00008001u);  // -32767 as two's complement
  EXPECT_EQ(encode_octahedral_normal(0, 1, 0), 0x7FFF0000u);
}

TEST(OctahedralNormal, DecodesWhatItEncodes) {
  // Each vector has unit length, for example 0.36² + 0.48² + 0.8² = 1. A round trip through the
  // 32-bit word must come back within 2e-4 on every axis.
  const std::array<std::array<float, 3>, 6> normals = {{{0.0f, 0.0f, 1.0f},
                                                        {0.6f, 0.0f, -0.8f},
                                                        {-0.48f, 0.6f, 0.64f},
                                                        {0.0f, -1.0f, 0.0f},
                                                        {-0.36f, -0.48f, -0.8f},
                                                        {0.57735f, 0.57735f, 0.57735f}}};
  for (const auto& n : normals) {
    const auto d = decode_octahedral_normal(encode_octahedral_normal(n[0], n[1], n[2]));
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR(d[k], n[k], 2e-4f) << n[0] << "," << n[1] << "," << n[2];
  }
}

}  // namespace
