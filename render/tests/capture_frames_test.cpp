/*
 * Checks the pure helpers behind frame capture: which steps a capture target takes and under what
 * still name, how each target handles a size change, how readback rows are padded and repacked
 * into packed RGBA, and how clip errors print. None of them touch a GPU or a file; each takes
 * plain values, so the tests compare table cases. Steps are fixed-rate steps, reached from script
 * seconds by rounding seconds times hz.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "render/capture/frames.hpp"

namespace qm_render::capture {
namespace {

// The recorded steps of a 30-step run that `target` captures, with their still names.
std::vector<std::pair<std::uint32_t, std::optional<std::string>>> captured(
    const CaptureTarget& target, const std::vector<ScriptSnap>& snaps, std::uint32_t steps = 30,
    std::uint32_t hz = 60) {
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> out;
  for (std::uint32_t step = 0; step < steps; ++step) {
    // Only steps for which choose_frame returns a value are kept, with the snap name it attached,
    // if any.
    if (auto chosen = choose_frame(target, snaps, hz, step)) out.emplace_back(step, chosen->snap);
  }
  return out;
}

using Taken = std::vector<std::pair<std::uint32_t, std::optional<std::string>>>;

TEST(ChooseFrame, WhichStepsEachTargetTakes) {
  // dawn and noon fall on step 6 (0.1 s at 60 Hz); dusk on step 24; late after the run.
  const std::vector<ScriptSnap> snaps = {{.at = 0.1f, .name = "dawn"},
                                         {.at = 0.1f, .name = "noon"},
                                         {.at = 0.4f, .name = "dusk"},
                                         {.at = 9.0f, .name = "late"}};
  struct Case {
    std::string name;
    CaptureTarget target;
    Taken taken;
  };
  // Every with every 0 takes only step 0, as does every 1000 within a 30-step run, while every 7
  // takes each multiple of 7. Of the two snaps on step 6 only the first listed, dawn, is taken.
  const Case cases[] = {
      {"none", target::None{}, {}},
      {"every 0", target::Every{.dir = "d", .every = 0}, {{0, std::nullopt}}},
      {"every 1000", target::Every{.dir = "d", .every = 1000}, {{0, std::nullopt}}},
      {"every 7",
       target::Every{.dir = "d", .every = 7},
       {{0, std::nullopt},
        {7, std::nullopt},
        {14, std::nullopt},
        {21, std::nullopt},
        {28, std::nullopt}}},
      {"snaps", target::Snaps{.dir = "d"}, {{6, "dawn"}, {24, "dusk"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(captured(c.target, snaps), c.taken) << c.name;
  }
  // A clip takes every step, and like Every never names a frame after a snap.
  Taken every_step;
  for (std::uint32_t s = 0; s < 30; ++s) every_step.emplace_back(s, std::nullopt);
  EXPECT_EQ(captured(target::Clip{.path = "c.mp4"}, snaps), every_step);
  // Every with every 1 matches the clip step for step.
  EXPECT_EQ(captured(target::Every{.dir = "d", .every = 1}, snaps), every_step);
}

TEST(ChooseFrame, SnapsFallOnTheirRoundedStep) {
  // 0.0125 s at 60 Hz is step 0.75 -> 1; at 40 Hz it is 0.5 -> 1 (halves away from zero).
  const std::vector<ScriptSnap> snaps = {{.at = 0.0125f, .name = "a"}};
  EXPECT_EQ(captured(target::Snaps{.dir = "d"}, snaps, 5, 60), (Taken{{1, "a"}}));
  EXPECT_EQ(captured(target::Snaps{.dir = "d"}, snaps, 5, 40), (Taken{{1, "a"}}));
  // With no snaps, Snaps takes no step at all.
  EXPECT_EQ(captured(target::Snaps{.dir = "d"}, {}, 5, 40), Taken{});
}

TEST(StillName, NumberedAndNamedStills) {
  struct Case {
    std::uint32_t step;
    std::optional<std::string> snap;
    std::string name;
  };
  // Numbers are zero-padded to five digits and grow past that up to the full 32-bit range; a snap
  // name replaces the number entirely.
  const Case cases[] = {
      {0, std::nullopt, "frame-00000.png"},
      {7, std::nullopt, "frame-00007.png"},
      {99999, std::nullopt, "frame-99999.png"},
      {123456, std::nullopt, "frame-123456.png"},
      {4294967295u, std::nullopt, "frame-4294967295.png"},
      {7, "dawn", "dawn.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(still_name(c.step, c.snap), c.name);
}

TEST(SizeRule, StillsReopenAndAClipIsVoid) {
  const FrameSize hd{1920, 1080}, smaller{1280, 720}, wider{1921, 1080};
  struct Case {
    CaptureTarget target;
    FrameSize opened, current;
    SizeRule rule;
  };
  // Stills from Every and Snaps reopen on any change, even one pixel wider; a clip keeps going
  // only at its opened size and is void otherwise.
  const Case cases[] = {
      {target::Every{}, hd, hd, SizeRule::Keep},
      {target::Every{}, hd, smaller, SizeRule::Reopen},
      {target::Snaps{}, hd, wider, SizeRule::Reopen},
      {target::Clip{}, hd, hd, SizeRule::Keep},
      {target::Clip{}, hd, smaller, SizeRule::Void},
      {target::Clip{}, hd, wider, SizeRule::Void},
  };
  for (const Case& c : cases) {
    // index() tells which target alternative failed.
    EXPECT_EQ(size_rule(c.target, c.opened, c.current), c.rule) << c.target.index();
  }
}

TEST(PaddedRows, RowsAreRaisedToMultiplesOf256Bytes) {
  // Each row is width times 4 bytes raised to a multiple of 256: 1000 px is 4000 bytes, raised to
  // 4096; 65 px is 260, raised to 512; 1920 px is 7680, already 30 times 256.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {1000, 4096}, {64, 256}, {1, 256}, {16384, 65536}, {63, 256}, {65, 512}, {1920, 7680},
  };
  for (auto [width, bytes] : cases) EXPECT_EQ(padded_row_bytes(width), bytes) << width;
  // A frame 1 wide and 3 high reads back 3 padded rows of 256 bytes, 768 in all.
  EXPECT_EQ(readback_bytes({1, 3}), 768u);
  // Sizes are 64-bit: 16384 rows of 65536 bytes is 1 GiB, past 32 bits' reach when doubled.
  EXPECT_EQ(readback_bytes({16384, 16384}), 1073741824u);
  // 65536 rows of 65536 bytes is 2^32, one more than a 32-bit count can hold.
  EXPECT_EQ(readback_bytes({16384, 65536}), 4294967296u);
}

TEST(RepackRows, PaddingIsDroppedAndBgraBecomesRgba) {
  // Widths 1, 63, 64 and 65 leave 252, 4, 0 and 252 bytes of padding per row.
  for (std::uint32_t width : {1u, 63u, 64u, 65u}) {
    const std::uint32_t height = 3;
    const std::uint32_t stride = padded_row_bytes(width);
    // Padding is filled with 0xEE, so any padding byte that leaks into the output breaks the
    // comparison.
    std::vector<std::byte> mapped(std::size_t{stride} * height, std::byte{0xEE});
    std::vector<std::uint8_t> rgba, bgra_as_rgba;
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // Each channel gets a value tied to its position, so a swapped channel or a row taken from
        // the wrong offset changes the bytes.
        const std::uint8_t p[4] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                   static_cast<std::uint8_t>(x * 3 + 1),
                                   static_cast<std::uint8_t>(200 + y)};
        for (int c = 0; c < 4; ++c) mapped[y * stride + x * 4 + c] = std::byte{p[c]};
        rgba.insert(rgba.end(), p, p + 4);
        // The swap exchanges bytes 0 and 2 and keeps 1 and 3.
        bgra_as_rgba.insert(bgra_as_rgba.end(), {p[2], p[1], p[0], p[3]});
      }
    }
    EXPECT_EQ(repack_rows(mapped, {width, height}, stride, false), rgba) << width;
    EXPECT_EQ(repack_rows(mapped, {width, height}, stride, true), bgra_as_rgba) << width;
  }
}

TEST(RepackRowsDeathTest, TooFewMappedBytesAreAMisuse) {
  // 528 bytes is two 256-byte strides plus 16, short of the 20 bytes the third row's five pixels
  // need even without its padding.
  std::vector<std::byte> mapped(256 * 2 + 16);
  EXPECT_DEATH((void)repack_rows(mapped, {5, 3}, 256, false), "cannot hold 3 rows");
}

TEST(ClipErrorText, DisplayAndDebugForms) {
  struct Case {
    ClipError error;
    std::string text;
    std::string debug;
  };
  // The display text reads as a sentence, while the debug form mirrors the alternative and its
  // fields, quoting strings but printing the format name bare. An error_code prints as its system
  // message, and the last case shows quotes and backslashes escaped in the debug form only.
  const Case cases[] = {
      {{clip_error::Write{.path = "/shots/a.png", .source = "Permission denied"}},
       "could not write /shots/a.png: Permission denied",
       R"(Write { path: "/shots/a.png", source: "Permission denied" })"},
      {{clip_error::Encode{.path = "/shots/b.png", .source = "Invalid IHDR data"}},
       "could not encode /shots/b.png: Invalid IHDR data",
       R"(Encode { path: "/shots/b.png", source: "Invalid IHDR data" })"},
      {{clip_error::Map{.message = "the device was lost"}},
       "reading the frame back failed: the device was lost",
       R"(Map("the device was lost"))"},
      {{clip_error::Ffmpeg{.source = std::make_error_code(std::errc::broken_pipe)}},
       "ffmpeg stopped accepting frames: Broken pipe",
       R"(Ffmpeg("Broken pipe"))"},
      {{clip_error::Format{.format = "Rgba16Float"}},
       "Rgba16Float is not a format the readback can write",
       "Format(Rgba16Float)"},
      {{clip_error::ClipResized{.from = {1920, 1080}, .to = {1280, 720}}},
       "the window was resized from (1920, 1080) to (1280, 720) during the clip, so the clip is "
       "void",
       "ClipResized { from: (1920, 1080), to: (1280, 720) }"},
      {{clip_error::Write{.path = R"(/a "b"\c)", .source = "x"}},
       R"(could not write /a "b"\c: x)",
       R"(Write { path: "/a \"b\"\\c", source: "x" })"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

TEST(ClipErrorText, ThePngWritersErrorsKeepTheirKindPathAndWords) {
  PngError write{.kind = PngError::Kind::Write, .path = "/s/x.png", .source = "No space"};
  PngError encode{.kind = PngError::Kind::Encode, .path = "/s/y.png", .source = "bad"};
  // from keeps the path and words and picks the ClipError alternative by the PngError's kind.
  EXPECT_EQ(ClipError::from(write),
            (ClipError{clip_error::Write{.path = "/s/x.png", .source = "No space"}}));
  EXPECT_EQ(ClipError::from(encode),
            (ClipError{clip_error::Encode{.path = "/s/y.png", .source = "bad"}}));
  // A converted error prints exactly as the PngError did.
  EXPECT_EQ(ClipError::from(write).to_string(), write.to_string());
}

}  // namespace
}  // namespace qm_render::capture
