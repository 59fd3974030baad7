/*
 * Checks the thumbnail path from PNG bytes to a bounded picture: decoding and its refusals, cache
 * file naming, shrinking to 512 on the longer side, and fetching with or without a cache. PNG
 * inputs are written on the fly with libpng's simplified writer, so each case controls format and
 * size exactly. The `ThumbServer` fixture serves a table of bytes and counts requests, which is
 * how the tests tell a cache read from a download. The last test runs the fake server's feed end
 * to end, then parses the same feed on its own.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>

#include "launcher/feed.hpp"
#include "launcher/thumbs.hpp"
#include "tools/fake_server/fake_server.hpp"

namespace qm_launcher::thumbs {
namespace {

// A PNG written with libpng's simplified interface. `pixels` are in `format`'s layout.
std::string png_bytes(std::uint32_t width, std::uint32_t height, png_uint_32 format,
                      const std::vector<std::uint8_t>& pixels,
                      const std::vector<std::uint8_t>& colormap = {}) {
  // libpng's simplified API needs a zeroed `png_image` with its version set before the other
  // fields are filled.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  // Colormap entries are four bytes each, matching the RGBA colormap format used here; for
  // example, 8 bytes give 2 entries.
  image.colormap_entries = static_cast<png_uint_32>(colormap.size() / 4);
  png_alloc_size_t size = 0;
  const void* map = colormap.empty() ? nullptr : colormap.data();
  // The first call passes no buffer, so libpng only reports the needed size. The second writes
  // into a string of that size, and resize trims it to what was actually written.
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, map));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, map));
  out.resize(size);
  return out;
}

std::string rgb_png(std::uint32_t width = 2, std::uint32_t height = 1) {
  // Only the first pixel is (10, 20, 30); every other byte is zero, which gives decoders a known
  // first pixel and a black rest.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0);
  pixels[0] = 10;
  pixels[1] = 20;
  pixels[2] = 30;
  return png_bytes(width, height, PNG_FORMAT_RGB, pixels);
}

TEST(DecodePng, RgbIsWidenedWithOpaqueAlpha) {
  auto image = decode_png(rgb_png());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
  // The black second pixel also comes back with alpha 255.
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{10, 20, 30, 255, 0, 0, 0, 255}));
}

TEST(DecodePng, RgbaIsKept) {
  auto image = decode_png(png_bytes(1, 1, PNG_FORMAT_RGBA, {1, 2, 3, 4}));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

TEST(DecodePng, PaletteWithTransparencyGivesThePalettesAlpha) {
  // Indices 0 and 1 pick the two colormap entries, half-transparent red and opaque blue, so the
  // expected output is the colormap itself.
  auto image = decode_png(
      png_bytes(2, 1, PNG_FORMAT_RGBA_COLORMAP, {0, 1}, {255, 0, 0, 128, 0, 0, 255, 255}));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (std::vector<std::uint8_t>{255, 0, 0, 128, 0, 0, 255, 255}));
}

TEST(DecodePng, RefusedPictures) {
  std::string good = rgb_png();
  // Cutting 20 bytes removes the closing IEND chunk, which is 12 bytes, and the end of the chunk
  // before it.
  std::string truncated = good.substr(0, good.size() - 20);
  std::string bad_crc = good;
  // The flipped byte lies past the header, so the file opens and fails only while its rows are
  // read.
  bad_crc[bad_crc.size() - 20] ^= 0x55;
  using Reason = PngRefusal::Reason;
  struct Case {
    const char* name;
    std::string bytes;
    Reason reason;
    std::string why;  // the refusal's text
  };
  // Each case pairs a reason with its exact text, so a change of wording in the refusal fails
  // here.
  const Case cases[] = {
      {"empty", "", Reason::Unreadable, "not a readable PNG: truncated"},
      {"text", "this is not a picture", Reason::Unreadable, "not a readable PNG: Not a PNG file"},
      {"signature only", good.substr(0, 8), Reason::Unreadable, "not a readable PNG: truncated"},
      {"truncated", truncated, Reason::Unreadable, "not a readable PNG: truncated"},
      {"corrupt data", bad_crc, Reason::Unreadable,
       "not a readable PNG: IDAT: incorrect data check"},
      {"grey", png_bytes(1, 1, PNG_FORMAT_GRAY, {7}), Reason::NotColour,
       "not an RGB or RGBA picture"},
      {"grey with alpha", png_bytes(1, 1, PNG_FORMAT_GA, {7, 8}), Reason::NotColour,
       "not an RGB or RGBA picture"},
      {"wider than 4096", rgb_png(4097, 1), Reason::TooLarge,
       "4097 x 1 pixels is more than 4096 on a side"},
      {"taller than 4096", rgb_png(1, 4097), Reason::TooLarge,
       "1 x 4097 pixels is more than 4096 on a side"},
  };
  for (const Case& c : cases) {
    const auto image = decode_png(c.bytes);
    ASSERT_FALSE(image) << c.name;
    EXPECT_EQ(image.error().reason, c.reason) << c.name;
    EXPECT_EQ(image.error().to_string(), c.why) << c.name;
  }
  // 4096 on a side is still accepted, so the size limit is inclusive.
  EXPECT_TRUE(decode_png(rgb_png(4096, 1)));
}

TEST(DecodePng, HugeClaimedSizeIsRefusedBeforeAllocating) {
  // A header that claims 30000 x 30000 pixels, followed by nothing useful.
  std::string png = rgb_png(1, 1);
  // Bytes 16 to 19 and 20 to 23 are the IHDR width and height, big-endian; 0x7530 is 30000.
  png[16] = 0;
  png[17] = 0;
  png[18] = 0x75;
  png[19] = 0x30;
  png[20] = 0;
  png[21] = 0;
  png[22] = 0x75;
  png[23] = 0x30;
  // Fix the header's CRC so that only the size limit can refuse it.
  std::uint32_t crc =
      static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17));
  // The CRC covers the chunk type and its 13 data bytes (17 bytes from offset 12) and is stored
  // big-endian at offsets 29 to 32.
  png[29] = static_cast<char>(crc >> 24);
  png[30] = static_cast<char>(crc >> 16);
  png[31] = static_cast<char>(crc >> 8);
  png[32] = static_cast<char>(crc);
  // Refused for its size, and so before the 2.7 GB of rows were allocated and then found
  // missing (which would refuse it as unreadable).
  const auto image = decode_png(png);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().reason, PngRefusal::Reason::TooLarge);
  EXPECT_EQ(image.error().to_string(), "30000 x 30000 pixels is more than 4096 on a side");
}

TEST(HexString, TwoLowerCaseDigitsPerByte) {
  std::string out = "x";
  // Output is appended to `out`, so the leading "x" stays; bytes 00 0f a0 ff become "000fa0ff".
  hex_string(std::string_view("\x00\x0f\xa0\xff", 4), out);
  EXPECT_EQ(out, "x000fa0ff");
  // An address's cache name is 24 lower-case hex digits followed by ".png".
  EXPECT_EQ(cache_name("abc"), "ba7816bf8f01cfea414140de.png");
}

// Every pixel gets the same four bytes, so any resampling error shows as a changed value.
Image solid(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba) {
  Image image{.rgba = {}, .width = width, .height = height};
  image.rgba.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < image.rgba.size(); i += 4)
    std::memcpy(image.rgba.data() + i, rgba.data(), 4);
  return image;
}

TEST(Fit, SizesFollowTheLongerSide) {
  struct Case {
    std::uint32_t w, h, want_w, want_h;
  };
  // Worked cases: for 1104 x 828 the short side becomes 828 * 512 / 1104 = 384. For 600 x 301 it
  // is 256.85, rounded to 257. For 4096 x 3 (0.375) and 513 x 1 (0.998) it ends at 1, so the short
  // side is rounded and kept at least 1. 176 x 99 is already within 512 and stays as it is.
  for (const Case& c : {Case{4096, 4096, 512, 512}, Case{1104, 828, 512, 384},
                        Case{828, 1104, 384, 512}, Case{176, 99, 176, 99}, Case{512, 512, 512, 512},
                        Case{513, 1, 512, 1}, Case{4096, 3, 512, 1}, Case{600, 301, 512, 257}}) {
    const Image fitted = fit(solid(c.w, c.h, {9, 8, 7, 6}));
    EXPECT_EQ(fitted.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(fitted.height, c.want_h) << c.w << "x" << c.h;
    ASSERT_EQ(fitted.rgba.size(), std::size_t{c.want_w} * c.want_h * 4);
    // A flat picture stays flat: the weights of every output pixel add up to one.
    for (std::size_t i = 0; i < fitted.rgba.size(); i += 4)
      ASSERT_EQ((std::array<std::uint8_t, 4>{fitted.rgba[i], fitted.rgba[i + 1], fitted.rgba[i + 2],
                                             fitted.rgba[i + 3]}),
                (std::array<std::uint8_t, 4>{9, 8, 7, 6}))
          << c.w << "x" << c.h << " at byte " << i;
  }
}

TEST(Fit, ASmallPictureIsReturnedAsItWas) {
  Image small = solid(176, 99, {1, 2, 3, 4});
  // One changed byte makes the picture uneven, so equality shows it was passed through and not
  // resampled.
  small.rgba[5] = 200;
  const Image fitted = fit(small);
  EXPECT_EQ(fitted.rgba, small.rgba);
  // Bytes that do not match the size are left for the image registry to refuse.
  Image odd = solid(600, 2, {1, 2, 3, 4});
  // 600 x 2 needs 4800 bytes; with one fewer, the reported width is unchanged.
  odd.rgba.pop_back();
  EXPECT_EQ(fit(odd).width, 600u);
}

TEST(Fit, EachOutputPixelIsTheAverageOfTheInputItCovers) {
  // 4 x 4 to 2 x 2: every output pixel averages a 2 x 2 block, rounded to nearest.
  Image in{.rgba = {}, .width = 4, .height = 4};
  const std::uint8_t red[16] = {0,   4,   10,  10,   //
                                8,   4,   10,  11,   //
                                100, 200, 255, 255,  //
                                0,   0,   255, 254};
  // Each pixel is (red, 0, 255, 128), so only the red channel varies between blocks.
  for (int i = 0; i < 16; ++i) in.rgba.insert(in.rgba.end(), {red[i], 0, 255, 128});
  const Image out = resize_box(in, 2, 2);
  ASSERT_EQ(out.rgba.size(), 16u);
  const std::uint8_t want[4] = {4, 10, 75, 255};  // 16/4, 41/4 = 10.25, 300/4, 1019/4 = 254.75
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(out.rgba[i * 4], want[i]) << i;
    EXPECT_EQ(out.rgba[i * 4 + 1], 0);
    EXPECT_EQ(out.rgba[i * 4 + 2], 255);
    EXPECT_EQ(out.rgba[i * 4 + 3], 128);
  }
  // 3 x 1 to 2 x 1: the middle pixel is split half and half.
  Image row{.rgba = {30, 0, 0, 0, 60, 0, 0, 0, 90, 0, 0, 0}, .width = 3, .height = 1};
  // Each output pixel covers 1.5 input pixels, and the middle input counts half toward each side.
  const Image halves = resize_box(row, 2, 1);
  ASSERT_EQ(halves.rgba.size(), 8u);
  EXPECT_EQ(halves.rgba[0], 40);  // (30 + 60 / 2) / 1.5
  EXPECT_EQ(halves.rgba[4], 80);  // (60 / 2 + 90) / 1.5
}

// Serves "/t/<name>" from a table and counts the requests.
class ThumbServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // `dir_` is only cleared here, never created, so tests can check whether fetching created it.
    dir_ = std::filesystem::temp_directory_path() /
           ("qm-thumbs-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    server_ = std::make_unique<qm_tools::FakeServer>(qm_tools::FakeServerOptions());
    // The handler runs on the server's threads, so it holds its own shared pointers to the table
    // and counter, which keeps them alive as long as it is.
    auto files = files_;
    auto hits = hits_;
    server_->server().Get("/t/(.*)",
                          [files, hits](const httplib::Request& req, httplib::Response& res) {
                            hits->fetch_add(1);
                            // The lock pairs with `put`, which may change the table while a
                            // request is served.
                            std::lock_guard lock(files->lock);
                            auto it = files->bytes.find(req.matches[1]);
                            if (it == files->bytes.end()) {
                              // An unknown name answers 404, which the "missing" case of the
                              // failure test relies on.
                              res.status = 404;
                              return;
                            }
                            res.set_content(it->second, "image/png");
                          });
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override {
    // The server stops before the folder is removed, so request handling has ended first.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  // Returns the full address at which the server will serve these bytes.
  std::string put(const std::string& name, std::string bytes) {
    std::lock_guard lock(files_->lock);
    files_->bytes[name] = std::move(bytes);
    return server_->base_url() + "/t/" + name;
  }
  struct Files {
    std::mutex lock;
    std::map<std::string, std::string> bytes;
  };
  std::filesystem::path dir_;
  std::shared_ptr<Files> files_ = std::make_shared<Files>();
  std::shared_ptr<std::atomic<int>> hits_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<qm_tools::FakeServer> server_;
};

TEST_F(ThumbServer, SecondFetchReadsTheCache) {
  std::string url = put("a.png", rgb_png());
  // The cache folder sits one level below `dir_`, which does not exist yet.
  auto cache = dir_ / "thumbnails";
  auto first = fetch(http::agent(), cache, url);
  ASSERT_TRUE(first);
  EXPECT_EQ(hits_->load(), 1);
  std::ifstream in(cache / cache_name(url), std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kept file holds the downloaded bytes unchanged, not the decoded pixels.
  EXPECT_EQ(kept, rgb_png());
  auto second = fetch(http::agent(), cache, url);
  ASSERT_TRUE(second);
  // The count is still one, so the second result came from the cache file.
  EXPECT_EQ(hits_->load(), 1);
  EXPECT_EQ(second->rgba, first->rgba);
}

TEST_F(ThumbServer, AddressesDifferingInCaseHaveTheirOwnFiles) {
  std::string lower = put("a.png", rgb_png());
  std::string upper = put("A.png", rgb_png(3, 1));
  // Only letter case differs, so cache names must not fold case; the widths 2 and 3 then show that
  // each fetch read its own picture.
  EXPECT_NE(cache_name(lower), cache_name(upper));
  const auto first = fetch(http::agent(), dir_, lower);
  const auto second = fetch(http::agent(), dir_, upper);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->width, 2u);
  EXPECT_EQ(second->width, 3u);
  EXPECT_EQ(hits_->load(), 2);
}

TEST_F(ThumbServer, UndecodableCacheFileIsReplaced) {
  std::string url = put("a.png", rgb_png());
  std::filesystem::create_directories(dir_);
  // The bad cache file is planted before any download, so fetch finds it first.
  std::ofstream(dir_ / cache_name(url)) << "not a picture";
  ASSERT_TRUE(fetch(http::agent(), dir_, url));
  // One request and a file the size of the served PNG show the bad file was downloaded over.
  EXPECT_EQ(hits_->load(), 1);
  EXPECT_EQ(std::filesystem::file_size(dir_ / cache_name(url)), rgb_png().size());
}

TEST_F(ThumbServer, FailuresGiveNoneAndWriteNothing) {
  std::string big = rgb_png();
  // Zero bytes after IEND keep the file a valid PNG, so only its length can refuse it.
  big.resize(kMaxThumbnailBytes + 1, '\0');  // trailing bytes after IEND
  std::string at_limit = rgb_png();
  at_limit.resize(kMaxThumbnailBytes, '\0');
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"over 512 KiB", put("big.png", big)},
      {"broken", put("broken.png", "garbage")},
      {"grey", put("grey.png", png_bytes(1, 1, PNG_FORMAT_GRAY, {1}))},
      {"oversize picture", put("wide.png", rgb_png(5000, 1))},
      {"missing", server_->base_url() + "/t/none.png"},
  };
  for (const auto& [name, url] : refused) {
    EXPECT_FALSE(fetch(http::agent(), dir_, url)) << name;
  }
  // The folder may be absent or empty; either way, no refused download left a file.
  EXPECT_FALSE(std::filesystem::exists(dir_) && !std::filesystem::is_empty(dir_));
  // Exactly `kMaxThumbnailBytes` is accepted, so the byte limit is inclusive.
  EXPECT_TRUE(fetch(http::agent(), dir_, put("limit.png", at_limit)));
}

TEST_F(ThumbServer, WithoutACacheEveryCallDownloads) {
  std::string url = put("a.png", rgb_png());
  EXPECT_TRUE(fetch(http::agent(), std::nullopt, url));
  EXPECT_TRUE(fetch(http::agent(), std::nullopt, url));
  EXPECT_EQ(hits_->load(), 2);
  // Without a cache folder, nothing is created on disk.
  EXPECT_FALSE(std::filesystem::exists(dir_));
}

// The local run's news: the fake server serves the sample thumbnails and moves the feed's
// picture addresses onto itself; the launcher, reading that feed from its loopback server,
// keeps those addresses and draws the pictures, while an address elsewhere stays refused.
TEST(LocalNews, TheFakeServersFeedNamesPicturesItServes) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("qm-local-news-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The first entry names a picture on another host; the second has no thumbnail.
  std::ofstream(dir / "feed.json", std::ios::binary)
      << R"({"version":1,"entries":[)"
         R"({"kind":"news","date":"2026-10-22","title":"A","body":"","thumbnail":"https://www.cindral.example/news/thumbs/a.png"},)"
         R"({"kind":"news","date":"2026-10-21","title":"B","body":""}]})";
  // The served thumbnail is 3 x 2, which lets the later fetch show the picture came from this
  // server.
  std::ofstream(dir / "thumb.png", std::ios::binary) << rgb_png(3, 2);
  qm_tools::FakeServerOptions options;
  options.feed_file = dir / "feed.json";
  options.thumbnail = dir / "thumb.png";
  qm_tools::FakeServer server(options);
  ASSERT_TRUE(server.start());

  const auto news = feed::fetch(http::agent(), server.base_url());
  ASSERT_EQ(news.size(), 2u);
  ASSERT_TRUE(news[0].thumbnail);
  // The feed's address is moved under the server's base URL as /thumbs/a.png.
  EXPECT_EQ(*news[0].thumbnail, server.base_url() + "/thumbs/a.png");
  EXPECT_FALSE(news[1].thumbnail);
  const auto picture = fetch(http::agent(), std::nullopt, *news[0].thumbnail);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 3u);
  EXPECT_EQ(picture->height, 2u);

  // The same feed from a server that is not on loopback keeps no plain-http picture.
  const std::string document =
      R"({"entries":[{"kind":"news","date":"2026-10-22","title":"A","body":"","thumbnail":")" +
      *news[0].thumbnail + R"("}]})";
  // Parsed on its own, the entry is kept but its plain-http picture address is dropped.
  ASSERT_EQ(feed::parse(document).size(), 1u);
  EXPECT_FALSE(feed::parse(document)[0].thumbnail);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm_launcher::thumbs
