/*
 * Tests the cooked asset container. AlignedBytes copies or reads bytes into a zero-padded buffer
 * aligned to 16 bytes. CookedContainer::parse checks a 48-byte header and a table of 16-byte
 * entries over that buffer, and encode with plan_layout builds the same layout from
 * ContainerParts. The raw_file helper writes headers and tables by hand so that each parse check
 * can be hit on its own. OpenTest runs CookedContainer::open against real files in a temporary
 * folder for each test, including FIFOs, folders, devices, sparse oversized files and recorded
 * lengths. Nested containers are parsed from an outer container's section, either sharing its
 * buffer or copying it.
 */
#include "assets/container.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bytes.hpp"
#include "tools/cooked/fixtures.hpp"

// clang tells of AddressSanitizer through __has_feature, g++ through __SANITIZE_ADDRESS__.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ASAN_BY_FEATURE 1
#endif
#endif
#ifndef ASAN_BY_FEATURE
// When neither compiler test fired, the flag is set to 0 so that a later `#if` can combine it with
// __SANITIZE_ADDRESS__ in one expression.
#define ASAN_BY_FEATURE 0
#endif

namespace {

using qm_assets::AlignedBytes;
using qm_assets::AssetError;
using qm_assets::AssetKind;
using qm_assets::ContainerParts;
using qm_assets::CookedContainer;
using qm_assets::SectionTag;
using Bytes = std::vector<std::byte>;

// A raw file: header with `count` entries, then `entries` as (tag, offset, size), padded to
// `length`.
struct RawEntry {
  // Four raw tag bytes, written without a terminator at the start of a table entry.
  std::array<char, 4> tag;
  std::uint32_t offset;
  std::uint32_t size;
};
// The layout it writes puts the magic at byte 0, the version at 4, a fixed 1 at 8 (read back as
// kind() in AcceptsEdgeLayouts) and the count at 12, then entry i at 48 + 16 * i. `count` is
// stored independently of `entries.size()`, so a header can claim more entries than are present,
// as the "huge count" case does.
Bytes raw_file(std::size_t length, std::uint32_t count, const std::vector<RawEntry>& entries,
               std::uint32_t version = 3, const char* magic = "QMCA") {
  // The buffer is never smaller than 48 bytes, so the header stores always land inside it; the
  // resize at the end then cuts it back to `length`.
  Bytes b(std::max<std::size_t>(length, 48));
  std::memcpy(b.data(), magic, 4);
  qm::store_le<std::uint32_t>(b.data() + 4, version);
  qm::store_le<std::uint32_t>(b.data() + 8, 1);
  qm::store_le<std::uint32_t>(b.data() + 12, count);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each entry takes 16 bytes, but only the first 12 are written; the last four stay zero from
    // the vector's value-initialisation.
    std::byte* e = b.data() + 48 + 16 * i;
    std::memcpy(e, entries[i].tag.data(), 4);
    qm::store_le<std::uint32_t>(e + 4, entries[i].offset);
    qm::store_le<std::uint32_t>(e + 8, entries[i].size);
  }
  b.resize(length);
  return b;
}

// Collapses a parse result into one string the tables can compare: "parsed" on success, otherwise
// the error text.
std::string parse_error(const Bytes& bytes) {
  auto r = CookedContainer::parse(AlignedBytes::copy_from(bytes));
  return r ? std::string("parsed") : r.error().to_string();
}

TEST(AlignedBytes, CopiesIntoAZeroPaddedAlignedBuffer) {
  Bytes src(37);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::byte(i + 1);
  // Start from an odd address so the copy has to realign.
  Bytes shifted(src.size() + 1);
  // Copying in at one byte past the start makes the source span begin at an odd address, so it
  // cannot share the destination's 16-byte alignment.
  std::memcpy(shifted.data() + 1, src.data(), src.size());
  const auto a = AlignedBytes::copy_from(std::span(shifted).subspan(1));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.bytes().data()) % 16, 0u);
  EXPECT_EQ(a.size(), 37u);
  // The 37 bytes round up to 3 units of 16, which is 48 bytes, leaving the 11 tail bytes checked
  // below.
  EXPECT_EQ(a.length_units(), 3u);
  EXPECT_TRUE(std::equal(src.begin(), src.end(), a.bytes().begin()));
  // The tail up to the unit boundary is zero.
  const std::byte* tail = a.bytes().data() + 37;
  for (int i = 0; i < 11; ++i) EXPECT_EQ(tail[i], std::byte{0});

  AlignedBytes moved = AlignedBytes::copy_from(src);
  // The move must leave the source with size 0 and an empty view.
  const AlignedBytes taken = std::move(moved);
  EXPECT_EQ(taken.size(), 37u);
  EXPECT_EQ(moved.size(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from buffer is empty
  EXPECT_TRUE(moved.bytes().empty());

  // An empty source allocates nothing: the size is zero and so are the capacity units.
  const auto empty = AlignedBytes::copy_from({});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.capacity_units(), 0u);
}

struct ParseCase {
  const char* name;
  Bytes bytes;
  std::string message;
};

// Each case trips one check, so the order of the checks inside parse shows in these texts: length,
// then magic before version, then table length, then each entry in turn. Worked bounds: a table
// ends at 48 + 16 * count, so with one entry a 63-byte file is one byte short of 64. With two
// entries the table ends at 80, so offset 64 lies inside it. 72 is off the 16-byte grid, and 64 +
// 33 = 97 passes a 96-byte file. GOOD ends exactly at 96 and passes, while BAD1 ends at 97.
TEST(CookedContainer, ParseRefusesBrokenFilesWithTheFirstFailingCheck) {
  const ParseCase cases[] = {
      {"empty", {}, "shorter than a header"},
      {"47 bytes", Bytes(47), "shorter than a header"},
      {"wrong magic", raw_file(48, 0, {}, 3, "QMCB"), "not a cooked asset"},
      {"wrong magic and version", raw_file(48, 0, {}, 2, "XMCA"), "not a cooked asset"},
      {"version 2", raw_file(48, 0, {}, 2), "format version 2, not 3"},
      {"table past the end", raw_file(63, 1, {}), "the section table is cut short"},
      {"huge count", raw_file(64, 0xFFFFFFFF, {}), "the section table is cut short"},
      {"offset inside the header", raw_file(96, 1, {{{'P', 'O', 'S', ' '}, 40, 4}}),
       "section POS lies outside the file"},
      {"offset inside the table",
       raw_file(96, 2, {{{'A', 'A', 'A', 'A'}, 64, 4}, {{'B', 'B', 'B', 'B'}, 80, 4}}),
       "section AAAA lies outside the file"},
      {"unaligned offset", raw_file(96, 1, {{{'M', 'E', 'S', 'H'}, 72, 4}}),
       "section MESH lies outside the file"},
      {"end one past the file", raw_file(96, 1, {{{'M', 'E', 'S', 'H'}, 64, 33}}),
       "section MESH lies outside the file"},
      {"offset plus size wraps", raw_file(96, 1, {{{'M', 'E', 'S', 'H'}, 64, 0xFFFFFFF0}}),
       "section MESH lies outside the file"},
      {"first bad entry named",
       raw_file(96, 2, {{{'G', 'O', 'O', 'D'}, 80, 16}, {{'B', 'A', 'D', '1'}, 80, 17}}),
       "section BAD1 lies outside the file"},
      {"invalid UTF-8 tag", raw_file(96, 1, {{{'\xff', 'A', ' ', ' '}, 8, 4}}),
       "section \xEF\xBF\xBD"
       "A lies outside the file"},
  };
  // The case name is streamed on failure so a failing row can be told apart. The literal in the
  // last row is split after its escape so that 'A' is not read as a further hex digit.
  for (const ParseCase& c : cases) {
    EXPECT_EQ(parse_error(c.bytes), c.message) << c.name;
  }
}

TEST(CookedContainer, AcceptsEdgeLayouts) {
  // The smallest valid container.
  auto empty = CookedContainer::parse(AlignedBytes::copy_from(raw_file(48, 0, {})));
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(empty->entries().empty());
  // The 1 that raw_file stores at byte 8 comes back as the kind.
  EXPECT_EQ(empty->kind(), 1u);

  // A zero-length section at the very end, repeated tags (the first wins), overlap allowed.
  const Bytes file = raw_file(128, 3,
                              {{{'Z', 'E', 'R', 'O'}, 128, 0},
                               {{'D', 'U', 'P', ' '}, 96, 3},
                               {{'D', 'U', 'P', ' '}, 96, 32}});
  // With three entries the table ends at 48 + 48 = 96, the first allowed offset. ZERO, with size 0
  // at offset 128, ends exactly at the end of the file, and the two DUP entries overlap from 96.
  auto c = CookedContainer::parse(AlignedBytes::copy_from(file));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->section("ZERO")->size(), 0u);
  // The lookup stops at the first matching entry, size 3, not the later size-32 one.
  EXPECT_EQ(c->section("DUP ")->size(), 3u);
  EXPECT_EQ(c->bytes().size(), 128u);
  auto missing = c->section("NRM ");
  ASSERT_FALSE(missing);
  // A missing section is a format error, not an I/O one; find reports the same absence as an empty
  // optional instead.
  EXPECT_EQ(missing.error().to_string(), "no NRM section");
  EXPECT_FALSE(missing.error().is_io());
  EXPECT_FALSE(c->find("NRM ").has_value());
}

TEST(CookedContainer, EncodePlacesSectionsOn16ByteBoundaries) {
  ContainerParts parts;
  parts.kind = AssetKind::Texture;
  parts.header_bytes[0] = std::byte{0xAA};
  parts.header_bytes[31] = std::byte{0xBB};
  parts.sections.emplace_back("AAAA", Bytes(5, std::byte{0x11}));
  parts.sections.emplace_back("BBBB", Bytes(16, std::byte{0x22}));
  const auto bytes = CookedContainer::encode(parts);
  ASSERT_TRUE(bytes);
  // The header's 48 bytes plus two 16-byte entries put AAAA at 80. Its 5 bytes end at 85 and are
  // padded to 96, where BBBB starts, and BBBB's 16 bytes end at 112.
  ASSERT_EQ(bytes->size(), 112u);
  // The padding bytes 85 through 95 must be written as zeros.
  for (std::size_t i = 85; i < 96; ++i) EXPECT_EQ((*bytes)[i], std::byte{0}) << i;

  auto c = CookedContainer::parse(AlignedBytes::copy_from(*bytes));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->entries()[0].offset, 80u);
  EXPECT_EQ(c->entries()[1].offset, 96u);
  EXPECT_EQ(c->entries()[0].size, 5u);
  // The reserved word of each entry comes back as zero.
  EXPECT_EQ(c->entries()[1].reserved, 0u);
  // Texture reads back as 2, the same code kind_name maps to "texture".
  EXPECT_EQ(c->kind(), 2u);
  EXPECT_EQ(c->header().section_count, 2u);
  // All 32 header bytes round-trip, including the first and last ones set above.
  EXPECT_EQ(c->header().header_bytes, parts.header_bytes);
  EXPECT_EQ(Bytes(c->section("AAAA")->begin(), c->section("AAAA")->end()),
            parts.sections[0].second);
  // Sections start 16-byte aligned in memory too.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c->section("BBBB")->data()) % 16, 0u);
}

TEST(CookedContainer, EncodeRefusesOffsetsPast32Bits) {
  using qm_assets::detail::plan_layout;
  const std::uint64_t four_gib = std::uint64_t{1} << 32;
  const struct {
    std::vector<std::uint64_t> lengths;
    bool fits;
  } cases[] = {
      {{5, 16}, true},
      {{four_gib - 48 - 16 - 16}, true},   // ends at the last 16-byte unit below 4 GiB
      {{four_gib - 48 - 16 - 15}, false},  // padding takes the end to 4 GiB
      {{four_gib - 64, 1}, false},         // the second offset wraps past 32 bits
      {{four_gib}, false},                 // a size that doesn't fit its field
      {{UINT64_MAX, 16}, false},           // no wrap in the 64-bit sum either
  };
  // Worked sums for one section, whose table ends at 64: a length of 2^32 - 80 ends at 2^32 - 16,
  // already on the grid, so it fits. One byte more ends at 2^32 - 15, and padding lifts that to
  // 2^32. With two sections the table ends at 80, and 80 + (2^32 - 64) = 2^32 + 16, so the second
  // offset cannot be stored in 32 bits.
  for (const auto& c : cases) {
    auto layout = plan_layout(c.lengths);
    EXPECT_EQ(layout.has_value(), c.fits) << c.lengths[0];
    if (!layout) {
      // Every refusal gives this one message, whichever limit was crossed.
      EXPECT_EQ(layout.error().to_string(), "a container must stay below 4 GiB");
    }
  }
  auto small = plan_layout(std::vector<std::uint64_t>{5, 16});
  // This is the same layout as the encode test: 48 + 2 * 16 = 80, the 5 bytes padded to 16 give
  // 96, and 96 + 16 = 112.
  EXPECT_EQ(small->offsets, (std::vector<std::uint32_t>{80, 96}));
  EXPECT_EQ(small->total, 112u);
}

TEST(SectionTag, RendersForMessages) {
  // Trailing spaces are dropped from the rendered tag.
  EXPECT_EQ(SectionTag("POS ").to_text(), "POS");
  EXPECT_EQ(SectionTag("STR ").to_text(), "STR");
  EXPECT_EQ(SectionTag("KTX2").to_text(), "KTX2");
  // A lone lead byte with no continuation becomes the replacement sequence, and the trailing
  // spaces are still dropped.
  EXPECT_EQ(SectionTag(std::array<char, 4>{'A', '\xC3', ' ', ' '}).to_text(), "A\xEF\xBF\xBD");
  // A complete two-byte sequence is kept as it is.
  EXPECT_EQ(SectionTag(std::array<char, 4>{'\xC3', '\xA9', 'x', ' '}).to_text(), "\xC3\xA9x");
  // A file's bytes may be anything: control characters never reach a message raw.
  EXPECT_EQ(SectionTag(std::array<char, 4>{'\x1B', '[', '2', 'J'}).to_text(), "\\u{1b}[2J");
  // DEL counts as a control character too; escapes use lowercase hex without leading zeros.
  EXPECT_EQ(SectionTag(std::array<char, 4>{'\a', 'A', '\x7F', ' '}).to_text(), "\\u{7}A\\u{7f}");
}

TEST(AssetKind, NamesEveryKind) {
  const char* names[] = {"unknown", "mesh", "texture", "region",  "character", "catalogue",
                         "sound",   "font", "icon",    "picture", "unknown"};
  // Codes 1 to 9 have names; 0, 10 and the largest u32 all give "unknown".
  for (std::uint32_t k = 0; k <= 10; ++k) EXPECT_EQ(qm_assets::kind_name(k), names[k]) << k;
  EXPECT_EQ(qm_assets::kind_name(0xFFFFFFFF), "unknown");
}

TEST(CookedContainer, KindAndHeaderChecksOfTheKindReaders) {
  // The texture fixture drives both helpers' refusals. expect_kind names the kind found and the
  // kind wanted. header_section refuses the section when 36 bytes are asked for, reporting the
  // label and the 32 bytes it found.
  auto c = qm_cooked::parse(qm_cooked::texture_file({}));
  auto kind = qm_assets::expect_kind(c, AssetKind::Mesh);
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error().to_string(), "a texture file, not a mesh");
  auto head = qm_assets::header_section(c, "TEX ", 36, "texture header");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().to_string(), "texture header: 32 bytes");
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name make the folder distinct for each test and run; SetUp
    // creates it, and TearDown removes it with everything inside.
    dir_ =
        std::filesystem::temp_directory_path() /
        ("qm_container_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
         "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const char* name, const Bytes& bytes) {
    const auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to code that reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(OpenTest, ReadsAWholeFile) {
  const Bytes file = qm_cooked::font_file("licence", Bytes(7, std::byte{1}));
  auto c = CookedContainer::open(write("font.qmc", file));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(Bytes(c->bytes().begin(), c->bytes().end()), file);
  // A buffer read from disk is 16-byte aligned like one from copy_from, which lets sections be
  // viewed in place.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(c->bytes().data()) % 16, 0u);
}

TEST_F(OpenTest, MissingFileGivesTheSystemTextWithoutThePath) {
  auto c = CookedContainer::open(dir_ / "absent.qmc");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is_io());
  // The error keeps the standard code so callers can branch on it, and its text is exactly the
  // system message.
  EXPECT_EQ(c.error().io_code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(c.error().to_string(),
            std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(c.error().to_string().find("absent"), std::string::npos);
}

// For a caller that names the file: only a system's own text lacks the path.
TEST_F(OpenTest, NamingThePathPutsItBeforeTheSystemsTextAlone) {
  const auto absent = dir_ / "absent.qmc";
  auto missing = CookedContainer::open(absent);
  ASSERT_FALSE(missing);
  // naming_path puts the path and ": " in front only when the text is the system message alone.
  // The FIFO and junk errors below already carry the path and come back unchanged.
  const AssetError named = CookedContainer::naming_path(missing.error(), absent);
  EXPECT_EQ(named.to_string(), absent.string() + ": No such file or directory");
  EXPECT_EQ(named.io_code(), std::errc::no_such_file_or_directory);

  const auto fifo = dir_ / "pipe.qmc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto junk = write("junk.qmc", Bytes(64, std::byte{'x'}));
  for (const auto& path : {fifo, junk}) {
    auto refused = CookedContainer::open(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(CookedContainer::naming_path(refused.error(), path).to_string(),
              refused.error().to_string());
  }
}

TEST_F(OpenTest, ParseFailuresNameThePath) {
  const auto path = write("junk.qmc", Bytes(64, std::byte{'x'}));
  auto c = CookedContainer::open(path);
  ASSERT_FALSE(c);
  EXPECT_FALSE(c.error().is_io());
  // A parse failure reached through open gets the path in front and stays a non-I/O error; 64 'x'
  // bytes fail at the magic check.
  EXPECT_EQ(c.error().to_string(), path.string() + ": not a cooked asset");

  auto dir = CookedContainer::open(dir_);
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().is_io());
  EXPECT_EQ(dir.error().io_code(), std::errc::is_a_directory);
}

// What the path names is checked before anything is read or allocated: a FIFO without a
// writer (which a plain open would wait on for ever), a folder, a device.
TEST_F(OpenTest, WhatIsNoRegularFileIsRefusedByName) {
  const auto fifo = dir_ / "region-isle-0000.qmc";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    std::errc code;
    std::string text;
  };
  const Case cases[] = {
      {fifo, std::errc::invalid_argument, fifo.string() + " is a FIFO, not a regular file"},
      {dir_, std::errc::is_a_directory, dir_.string() + " is a folder, not a regular file"},
      {"/dev/zero", std::errc::invalid_argument,
       "/dev/zero is a character device, not a regular file"},
  };
  // The folder gets is_a_directory while the FIFO and the device share invalid_argument, so only
  // the text tells those two apart.
  for (const Case& c : cases) {
    auto opened = CookedContainer::open(c.path);
    ASSERT_FALSE(opened) << c.path;
    EXPECT_TRUE(opened.error().is_io()) << c.path;
    EXPECT_EQ(opened.error().io_code(), c.code) << c.path;
    EXPECT_EQ(opened.error().to_string(), c.text);
  }
}

// Lengths are checked against the metadata before the buffer is made: a sparse file holds
// its length without taking the disk space.
TEST_F(OpenTest, ALengthOtherThanRecordedOrOverTheLimitIsRefusedUnread) {
  const Bytes good = qm_cooked::font_file("licence", Bytes(7, std::byte{1}));
  const auto small = write("small.qmc", good);
  const auto huge = dir_ / "huge.qmc";
  std::ofstream(huge, std::ios::binary)
      .write(reinterpret_cast<const char*>(good.data()), static_cast<std::streamsize>(good.size()));
  // Resizing extends the file to 64 GiB = 68719476736 bytes without writing any data. The test
  // therefore costs no disk space, and it only passes if the length is refused before anything is
  // read.
  std::filesystem::resize_file(huge, std::uint64_t{64} << 30);

  // The length the manifest records decides, both ways.
  EXPECT_TRUE(CookedContainer::open(small, good.size()));
  auto longer = CookedContainer::open(huge, good.size());
  ASSERT_FALSE(longer);
  EXPECT_FALSE(longer.error().is_io());
  EXPECT_EQ(longer.error().to_string(),
            fmt::format("{} holds 68719476736 bytes, not the {} its manifest entry records",
                        huge.string(), good.size()));
  // A recorded length larger than the file is refused in the same words as a smaller one.
  auto shorter = CookedContainer::open(small, 18368);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().to_string(),
            fmt::format("{} holds {} bytes, not the 18368 its manifest entry records",
                        small.string(), good.size()));

  // Without a recorded length, no container reaches 4 GiB.
  auto capped = CookedContainer::open(huge);
  ASSERT_FALSE(capped);
  // Without a recorded length the cap is 4294967295, one below 4 GiB, and a file past it is an I/O
  // error with file_too_large.
  EXPECT_EQ(capped.error().io_code(), std::errc::file_too_large);
  EXPECT_EQ(capped.error().to_string(),
            huge.string() + " holds 68719476736 bytes, over the limit of 4294967295");
  // read_file takes the cap as its second argument, here 8, and applies the same rule and wording.
  auto listing = AlignedBytes::read_file(small, 8);
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().to_string(),
            fmt::format("{} holds {} bytes, over the limit of 8", small.string(), good.size()));
}

TEST_F(OpenTest, AFileLargerThanMemoryIsAnErrorLikeAnyOther) {
#if defined(__SANITIZE_ADDRESS__) || ASAN_BY_FEATURE
  GTEST_SKIP() << "AddressSanitizer reports a failed allocation instead of throwing";
#else
  // 64 GiB: more than this machine's memory, which the kernel refuses to promise at once.
  const auto huge = dir_ / "huge.qmc";
  std::ofstream(huge, std::ios::binary).put('Q');
  std::filesystem::resize_file(huge, std::uint64_t{64} << 30);
  // UINT64_MAX lifts the cap, so the refusal can only come from the allocation itself. The failed
  // allocation must come back as not_enough_memory, with the byte count in the text.
  auto read = AlignedBytes::read_file(huge, UINT64_MAX);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().io_code(), std::errc::not_enough_memory);
  EXPECT_EQ(read.error().to_string(), huge.string() + ": 68719476736 bytes don't fit in memory");
#endif
}

TEST(CookedContainer, MovedFromContainerIsEmpty) {
  auto c = qm_cooked::parse(qm_cooked::font_file("abc", Bytes(3, std::byte{9})));
  CookedContainer moved = std::move(c);
  EXPECT_TRUE(c.bytes().empty());
  EXPECT_TRUE(c.entries().empty());
  // Every accessor of the moved-from container reports empty, and the section is now found only
  // through `moved`.
  EXPECT_EQ(c.buffer(), nullptr);
  EXPECT_FALSE(c.find("LICE"));
  EXPECT_TRUE(moved.find("LICE"));
}

// A container nested in another's section at `pad` bytes in: shared on the 16-byte grid, copied
// off it, parsed alike either way, its failures those of `parse`.
TEST(CookedContainer, NestedContainersShareTheBufferOnTheGrid) {
  const Bytes inner = qm_cooked::font_file("abc", Bytes(5, std::byte{7}));
  const struct {
    std::size_t pad;
    bool garbage;
    bool shares;
    std::string result;
  } cases[] = {
      {0, false, true, "parsed"},
      {16, false, true, "parsed"},
      {4, false, false, "parsed"},
      {8, false, false, "parsed"},
      {0, true, true, "not a cooked asset"},
      {4, true, false, "not a cooked asset"},
  };
  // Pads 0 and 16 keep the nested bytes on the 16-byte grid and expect sharing, while 4 and 8
  // expect a copy. The garbage rows show that both the shared and the copied paths fail with
  // parse's own message.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("pad {}, garbage {}", c.pad, c.garbage));
    Bytes payload(c.pad, std::byte{0});
    if (c.garbage) {
      payload.resize(c.pad + inner.size(), std::byte{'z'});
    } else {
      payload.insert(payload.end(), inner.begin(), inner.end());
    }
    ContainerParts parts;
    parts.sections.emplace_back(SectionTag("NEST"), payload);
    const auto outer = qm_cooked::parse(*CookedContainer::encode(parts));
    // The NEST section starts aligned in memory, so subspan(pad) is aligned exactly when pad is a
    // multiple of 16.
    const auto bytes = outer.section("NEST")->subspan(c.pad);
    EXPECT_EQ(CookedContainer::shares(bytes), c.shares);
    auto nested = CookedContainer::parse_nested(outer.buffer(), bytes);
    EXPECT_EQ(nested ? std::string("parsed") : nested.error().to_string(), c.result);
    if (!nested) continue;
    // Sharing means the same buffer pointer and a nested view that starts at the very bytes passed
    // in; a copy has neither.
    EXPECT_EQ(nested->buffer() == outer.buffer(), c.shares);
    EXPECT_EQ(nested->bytes().data() == bytes.data(), c.shares);
    EXPECT_EQ(Bytes(nested->bytes().begin(), nested->bytes().end()), inner);
    EXPECT_EQ(nested->kind(), static_cast<std::uint32_t>(AssetKind::Font));
    const auto font = nested->find("TTF ");
    ASSERT_TRUE(font);
    EXPECT_EQ(Bytes(font->begin(), font->end()), Bytes(5, std::byte{7}));
  }
}

TEST(CookedContainer, SectionViewsSurviveMovingTheContainer) {
  auto c = qm_cooked::parse(qm_cooked::font_file("abc", Bytes(3, std::byte{9})));
  // `before` is a view into the buffer. After the move the same section's data pointer is
  // unchanged, so the bytes were handed over rather than copied.
  const auto before = *c.section("LICE");
  CookedContainer moved = std::move(c);
  EXPECT_EQ(moved.section("LICE")->data(), before.data());
}

}  // namespace
