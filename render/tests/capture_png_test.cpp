/*
 * Checks encode_png and write_png against libpng and zlib, which serve as independent references.
 * Images are encoded and then decoded again by libpng. The chunk stream is walked with each CRC
 * checked, and the IDAT data is inflated so that each row's filter byte can be inspected. File
 * tests run in a fresh temporary folder per test and check three things: only the named file
 * remains after a write, a failed write leaves nothing behind, and errors report Write or Encode
 * with the path and the system's message.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <zlib.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "render/capture/png.hpp"

namespace qm_render::capture {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba{};
};

// libpng's own reader, asked for 8-bit RGBA exactly as stored.
std::optional<Decoded> decode(const Bytes& png) {
  // libpng's simplified API needs the version set before the read begins. The format is set after
  // the header is read, so libpng converts whatever was stored into 8-bit RGBA.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    return std::nullopt;
  }
  image.format = PNG_FORMAT_RGBA;
  Decoded out{.width = image.width, .height = image.height};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for packed rows of width × 4 bytes; the null colormap and background
  // are not needed for RGBA output.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

struct Chunk {
  std::string type;
  Bytes data;
};

// PNG stores lengths, sizes and CRCs big-endian.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// The chunks after the signature; each one's CRC is checked.
std::vector<Chunk> chunks_of(const Bytes& png) {
  // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence the 12 bytes
  // beyond the data. The CRC covers the type and the data, that is 4 + length bytes from at + 4.
  static const Bytes kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  EXPECT_GE(png.size(), 8u);
  EXPECT_TRUE(std::equal(kSignature.begin(), kSignature.end(), png.begin()));
  std::vector<Chunk> chunks;
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint32_t length = be32(&png[at]);
    EXPECT_LE(at + 12 + length, png.size());
    // Stops before a length that runs past the end could read outside the buffer; the EXPECT above
    // has already recorded the failure.
    if (at + 12 + length > png.size()) break;
    Chunk chunk{.type = std::string(png.begin() + at + 4, png.begin() + at + 8),
                .data = Bytes(png.begin() + at + 8, png.begin() + at + 8 + length)};
    uLong crc = crc32(0, &png[at + 4], 4 + length);
    EXPECT_EQ(crc, be32(&png[at + 8 + length])) << chunk.type;
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size()) << "bytes after the last chunk";
  return chunks;
}

// The filtered rows: the IDAT payloads joined and inflated.
Bytes inflate_image_data(const Bytes& png, std::size_t raw_size) {
  Bytes joined;
  for (const Chunk& c : chunks_of(png)) {
    if (c.type == "IDAT") joined.insert(joined.end(), c.data.begin(), c.data.end());
  }
  // The buffer has one byte more than expected, so a stream that inflates to raw_size + 1 shows up
  // as a size mismatch rather than being cut to fit.
  Bytes raw(raw_size + 1);
  uLongf size = raw.size();
  EXPECT_EQ(uncompress(raw.data(), &size, joined.data(), joined.size()), Z_OK);
  EXPECT_EQ(size, raw_size);
  raw.resize(size);
  return raw;
}

enum class Fill { Solid, Gradient, Noise, Alpha };

// The generator is seeded from the size, so a given size always gets the same noise. Gradient and
// Alpha values wrap modulo 256.
Bytes pixels(std::uint32_t w, std::uint32_t h, Fill fill) {
  Bytes out(std::size_t{w} * h * 4);
  std::mt19937 random(w * 7919u + h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 4];
      switch (fill) {
        case Fill::Solid: p[0] = 12, p[1] = 200, p[2] = 99, p[3] = 255; break;
        case Fill::Gradient:
          p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y),
          p[2] = static_cast<std::uint8_t>(x + y), p[3] = 255;
          break;
        case Fill::Noise:
          for (int c = 0; c < 4; ++c) p[c] = static_cast<std::uint8_t>(random());
          break;
        case Fill::Alpha:
          // Colour under zero alpha must survive: nothing may premultiply.
          p[0] = 255, p[1] = static_cast<std::uint8_t>(x * 3), p[2] = 7,
          p[3] = static_cast<std::uint8_t>((x + y) % 3 == 0 ? 0 : x * 5 + y);
          break;
      }
    }
  }
  return out;
}

struct RoundTrip {
  std::uint32_t width;
  std::uint32_t height;
  Fill fill;
};

// Covers single pixels, sizes on either side of 64, one-pixel-thin strips, and long rows of every
// fill.
constexpr RoundTrip kRoundTrips[] = {
    {1, 1, Fill::Solid},        {1, 1, Fill::Alpha},     {2, 1, Fill::Noise},
    {1, 2, Fill::Noise},        {3, 5, Fill::Gradient},  {64, 64, Fill::Gradient},
    {65, 33, Fill::Noise},      {63, 1, Fill::Alpha},    {1, 63, Fill::Gradient},
    {300, 17, Fill::Noise},     {300, 17, Fill::Alpha},  {17, 300, Fill::Solid},
    {256, 256, Fill::Noise},  // wide enough for the writer's wider deflate windows:
    {1100, 40, Fill::Gradient}, {2600, 12, Fill::Noise},
};

TEST(Png, EveryImageDecodesToTheSameBytes) {
  for (const RoundTrip& c : kRoundTrips) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " fill " << static_cast<int>(c.fill));
    Bytes rgba = pixels(c.width, c.height, c.fill);
    auto png = encode_png(c.width, c.height, rgba);
    ASSERT_TRUE(png) << png.error().to_string();
    auto back = decode(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.width);
    EXPECT_EQ(back->height, c.height);
    EXPECT_EQ(back->rgba, rgba);
  }
}

TEST(Png, TheHeaderSaysRgbaEightBitsNotInterlaced) {
  auto png = encode_png(300, 17, pixels(300, 17, Fill::Noise));
  ASSERT_TRUE(png);
  auto chunks = chunks_of(*png);
  ASSERT_FALSE(chunks.empty());
  ASSERT_EQ(chunks[0].type, "IHDR");
  const Bytes& h = chunks[0].data;
  // IHDR holds width, height, bit depth, colour type, compression, filter method and interlace, 13
  // bytes in all.
  ASSERT_EQ(h.size(), 13u);
  EXPECT_EQ(be32(&h[0]), 300u);
  EXPECT_EQ(be32(&h[4]), 17u);
  EXPECT_EQ(h[8], 8) << "bit depth";
  EXPECT_EQ(h[9], 6) << "colour type RGBA";
  EXPECT_EQ(h[10], 0) << "deflate";
  EXPECT_EQ(h[11], 0) << "adaptive filtering";
  EXPECT_EQ(h[12], 0) << "no interlacing";
}

// No ancillary chunk may appear between IHDR and IEND, and IEND carries no data.
TEST(Png, TheChunksAreTheHeaderTheImageDataAndTheEndOnly) {
  // Noise does not compress, so its data spans several IDAT chunks.
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{300u, 17u}, std::pair{256u, 256u}}) {
    auto png = encode_png(w, h, pixels(w, h, Fill::Noise));
    ASSERT_TRUE(png);
    auto chunks = chunks_of(*png);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    EXPECT_TRUE(chunks.back().data.empty());
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].type, "IDAT") << "chunk " << i << " of " << w << "x" << h;
    }
    if (w == 256) {
      EXPECT_GT(chunks.size(), 3u) << "expected the data split over chunks";
    }
  }
}

// Eight grey pixels a row (all four channels equal); each row is built so that one filter
// leaves the smallest residue: row 0 is flat (Sub), row 1 repeats it (Up), row 2 steps
// halfway from its left neighbour towards the pixel above (Average), row 3 copies row 2 for
// half its width and then holds a value far from it (Paeth follows both).
TEST(Png, EachRowTakesTheFilterWithTheSmallestSignedSum) {
  const std::uint8_t rows[4][8] = {
      {100, 100, 100, 100, 100, 100, 100, 100},
      {100, 100, 100, 100, 100, 100, 100, 100},
      {50, 75, 87, 93, 96, 98, 99, 99},
      {50, 75, 87, 93, 200, 200, 200, 200},
  };
  Bytes rgba{};
  for (const auto& row : rows) {
    for (std::uint8_t v : row) rgba.insert(rgba.end(), {v, v, v, v});
  }
  auto png = encode_png(8, 4, rgba);
  ASSERT_TRUE(png);
  // Four rows of 1 filter byte + 8 × 4 bytes make 132 bytes, with row y starting at y × 33.
  Bytes raw = inflate_image_data(*png, 4 * (1 + 8 * 4));
  ASSERT_EQ(raw.size(), 4u * 33);
  // The filter type numbers are the ones PNG defines; 0 would be None.
  const int kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4;
  EXPECT_EQ(raw[0 * 33], kSub);
  EXPECT_EQ(raw[1 * 33], kUp);
  EXPECT_EQ(raw[2 * 33], kAverage);
  EXPECT_EQ(raw[3 * 33], kPaeth);
  // Whatever filters were chosen, the decoded pixels must still equal the input.
  EXPECT_EQ(decode(*png)->rgba, rgba);
}

// Rows are 1 + 64 × 4 = 257 bytes, and every filter byte must be 1 to 4, never 0.
TEST(Png, NoRowIsLeftUnfiltered) {
  // A noisy picture is where a writer that allows None would use it.
  auto png = encode_png(64, 64, pixels(64, 64, Fill::Noise));
  ASSERT_TRUE(png);
  Bytes raw = inflate_image_data(*png, 64 * (1 + 64 * 4));
  for (std::size_t y = 0; y < 64; ++y) {
    EXPECT_GE(raw[y * 257], 1) << "row " << y;
    EXPECT_LE(raw[y * 257], 4) << "row " << y;
  }
}

// libpng's own message is passed on as the source. Without a path, to_string says "the image".
TEST(Png, AZeroSideIsAnEncodeErrorInLibpngsWords) {
  for (auto [w, h] : {std::pair{0u, 4u}, std::pair{4u, 0u}}) {
    auto png = encode_png(w, h, {});
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().kind, PngError::Kind::Encode);
    EXPECT_EQ(png.error().source, "Invalid IHDR data");
    EXPECT_EQ(png.error().to_string(), "could not encode the image: Invalid IHDR data");
  }
}

// 2 × 2 × 4 − 1 = 15 bytes: encode_png stops the process with a message naming the size it needs.
TEST(PngDeathTest, PixelsOfTheWrongSizeAreAMisuse) {
  Bytes short_by_one(2 * 2 * 4 - 1);
  EXPECT_DEATH((void)encode_png(2, 2, short_by_one), "width × height × 4 bytes");
}

// With a path, to_string names the file in place of "the image".
TEST(Png, ErrorTexts) {
  PngError write{.kind = PngError::Kind::Write, .path = "/out/a.png", .source = "Broken"};
  PngError encode{.kind = PngError::Kind::Encode, .path = "/out/b.png", .source = "Bad"};
  EXPECT_EQ(write.to_string(), "could not write /out/a.png: Broken");
  EXPECT_EQ(encode.to_string(), "could not encode /out/b.png: Bad");
}

// ---- Files ----

class PngFileTest : public ::testing::Test {
 protected:
  // The pid and the test name keep concurrent runs and different tests apart. The folder is
  // removed first in case an earlier run left it behind.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("qm_png_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Sorted so that listings compare stably; the tests use it to see that no temporary sibling
  // remains.
  std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static Bytes slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  fs::path dir_;
};

TEST_F(PngFileTest, WritesThePictureUnderItsNameAndNothingElse) {
  Bytes rgba = pixels(65, 33, Fill::Noise);
  auto written = write_png(dir_ / "frame-00007.png", 65, 33, rgba);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"frame-00007.png"});
  Bytes file = slurp(dir_ / "frame-00007.png");
  // The file must hold exactly the bytes encode_png gives for the same pixels.
  EXPECT_EQ(file, *encode_png(65, 33, rgba));
  EXPECT_EQ(decode(file)->rgba, rgba);
}

TEST_F(PngFileTest, ReplacesAnOlderPicture) {
  // The old content is longer than the new PNG, so if it were not replaced whole, leftover bytes
  // would remain and the decode or the listing would show them.
  std::ofstream(dir_ / "dawn.png") << "an older, longer file that is not a PNG at all";
  Bytes rgba = pixels(2, 2, Fill::Solid);
  ASSERT_TRUE(write_png(dir_ / "dawn.png", 2, 2, rgba));
  EXPECT_EQ(decode(slurp(dir_ / "dawn.png"))->rgba, rgba);
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"dawn.png"});
}

TEST_F(PngFileTest, PlacesThatCannotTakeTheFileGiveWriteWithThePath) {
  fs::create_directories(dir_ / "a-folder.png");
  std::ofstream(dir_ / "a-file") << "x";
  struct Case {
    fs::path path;
    std::string source;
  };
  const Case cases[] = {
      {dir_ / "a-folder.png", "Is a directory"},
      {dir_ / "missing" / "frame-00000.png", "No such file or directory"},
      {dir_ / "a-file" / "frame-00000.png", "Not a directory"},
  };
  Bytes rgba = pixels(4, 4, Fill::Gradient);
  for (const Case& c : cases) {
    auto written = write_png(c.path, 4, 4, rgba);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().kind, PngError::Kind::Write);
    EXPECT_EQ(written.error().path, c.path);
    EXPECT_EQ(written.error().to_string(), "could not write " + c.path.string() + ": " + c.source);
  }
  // No case may create anything, either beside the targets or inside the folder.
  EXPECT_EQ(listing(dir_), (std::vector<std::string>{"a-file", "a-folder.png"}));
  EXPECT_TRUE(listing(dir_ / "a-folder.png").empty());
}

// write_png refuses the device as not a regular file. The unchanged /dev listing shows no
// temporary was made beside it, and the device is still a character file, not replaced.
TEST_F(PngFileTest, TheAlwaysFullDeviceIsRefusedAndNothingIsCreatedBesideIt) {
  auto before = listing("/dev");
  auto written = write_png("/dev/full", 4, 4, pixels(4, 4, Fill::Gradient));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, PngError::Kind::Write);
  EXPECT_EQ(written.error().to_string(), "could not write /dev/full: not a regular file");
  EXPECT_EQ(listing("/dev"), before);
  EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// A disk that fills up, made with the file-size limit: writing past it fails as a full disk
// does. A small picture sits whole in the write buffer until the end chunk is flushed, which
// is the write that must not be lost; a large one fails while its image data is written.
TEST_F(PngFileTest, AFullDiskIsReportedAndLeavesNoFile) {
  struct Case {
    std::uint32_t side;
    PngError::Kind kind;
  };
  const Case cases[] = {{4, PngError::Kind::Write}, {256, PngError::Kind::Encode}};
  // A file-size limit of 0 makes any write fail with "File too large". SIGXFSZ would kill the
  // process instead, so it is ignored while the limit holds.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  for (const Case& c : cases) {
    Bytes rgba = pixels(c.side, c.side, Fill::Noise);
    rlimit none = old;
    none.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &none), 0);
    auto written = write_png(dir_ / "frame-00001.png", c.side, c.side, rgba);
    // The limit is restored straight after the write and before any ASSERT, so a failing check
    // cannot return with the limit still at 0.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ASSERT_FALSE(written) << c.side;
    EXPECT_EQ(written.error().kind, c.kind) << c.side;
    EXPECT_EQ(written.error().source, "File too large");
    EXPECT_EQ(written.error().path, dir_ / "frame-00001.png");
    // Neither the finished file nor a partial one may remain.
    EXPECT_TRUE(listing(dir_).empty()) << c.side;
  }
  std::signal(SIGXFSZ, previous);
}

}  // namespace
}  // namespace qm_render::capture
