// Frame capture on the software Vulkan device: textures standing in for the surface are copied
// into the readback buffer, read back and written as stills or clip frames. One window test
// captures a real surface under Xvfb.

#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "platform/gpu/tests/gpu_fixture.hpp"
#include "render/capture/readback.hpp"

namespace qm_render::capture {
namespace {

namespace fs = std::filesystem;
using namespace qm_gpu;
using Bytes = std::vector<std::uint8_t>;

// A still as read back from disk: its size and its pixels as 8-bit RGBA.
struct Still {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Bytes rgba{};
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A still as libpng reads it, 8-bit RGBA.
std::optional<Still> read_still(const fs::path& path) {
  const std::string bytes = slurp(path);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  image.format = PNG_FORMAT_RGBA;
  Still out{.width = image.width, .height = image.height};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return out;
}

// A texel pattern in storage order: every texel differs from its neighbours in each channel.
Bytes stored_texels(std::uint32_t w, std::uint32_t h) {
  Bytes out(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 3 + y);
      p[1] = static_cast<std::uint8_t>(y * 5 + 1);
      p[2] = static_cast<std::uint8_t>(x ^ (y * 7));
      p[3] = static_cast<std::uint8_t>(255 - x);
    }
  }
  return out;
}

// A BGRA texture stores blue first; swapping bytes 0 and 2 of each texel gives the RGBA the still
// should hold, while green and alpha stay where they are.
Bytes as_rgba(const Bytes& stored, bool bgra) {
  Bytes out = stored;
  if (bgra) {
    for (std::size_t i = 0; i < out.size(); i += 4) std::swap(out[i], out[i + 2]);
  }
  return out;
}

class ReadbackTest : public qm_gpu::testing::GpuTest {
 protected:
  // Log output at warn level and above goes to log_, so tests can require silence or count
  // warnings. PATH is saved because fake_ffmpeg and one test replace it.
  void SetUp() override {
    GpuTest::SetUp();
    dir_ = fs::temp_directory_path() /
           ("qm_readback_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    if (const char* path = std::getenv("PATH")) old_path_ = path;
    qm::log::install({.filter = *qm::log::Filter::parse("warn"), .colour = false, .out = &log_});
  }
  void TearDown() override {
    // Tears down in reverse order: the log sink is reset and PATH is put back before the folder
    // goes and the GPU fixture is torn down last.
    qm::log::install({});
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    fs::remove_all(dir_);
    GpuTest::TearDown();
  }

  Texture surface_stand_in(TextureFormat format, std::uint32_t w, std::uint32_t h,
                           const Bytes& texels) {
    // CopySrc lets record_copy read from the texture, as it would from a surface, and CopyDst lets
    // write_texture fill it.
    Texture t = device_.create_texture(
        {.label = "surface stand-in",
         .size = {w, h, 1},
         .format = format,
         .usage = TextureUsage::CopySrc | TextureUsage::CopyDst | TextureUsage::RenderAttachment});
    // The texels go up with packed rows of w × 4 bytes, the same layout as_rgba compares against.
    queue_.write_texture({.texture = t}, std::as_bytes(std::span(texels)),
                         {.bytes_per_row = w * 4, .rows_per_image = h}, {w, h, 1});
    return t;
  }

  // One captured frame: the copy recorded and submitted, then collected.
  std::expected<void, ClipError> capture(Readback& readback, const Texture& texture,
                                         std::uint32_t step,
                                         const std::optional<std::string>& snap = std::nullopt) {
    // collect runs only after the encoder holding the copy has been submitted. The step names the
    // still unless a snap name is given.
    CommandEncoder encoder = device_.create_command_encoder();
    readback.record_copy(encoder, texture);
    submit(encoder);
    return readback.collect(device_, step, snap);
  }

  // A fake ffmpeg first on PATH: it keeps what it reads in "frames", and like ffmpeg writes
  // its output file once its input ends.
  void fake_ffmpeg(const std::string& body) {
    const fs::path file = dir_ / "bin" / "ffmpeg";
    // The empty loop leaves `out` holding the last argument, the output path, for the body to use.
    std::ofstream(file) << "#!/bin/sh\nfor out in \"$@\"; do :; done\n" << body << "\n";
    // owner_all makes the script executable.
    fs::permissions(file, fs::perms::owner_all);
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  }
  // cat copies every byte from the pipe into "frames" until its input closes. Then "clip" is
  // written to the output argument with any "file:" prefix removed.
  std::string fake_recording() {
    return "cat > '" + (dir_ / "frames").string() + "'; printf clip > \"${out#file:}\"";
  }

  fs::path dir_;
  std::optional<std::string> old_path_;
  std::ostringstream log_;
};

TEST_F(ReadbackTest, BgraTexelsBecomeRgbaPixels) {
  Bytes texels = stored_texels(64, 64);
  // The first texel's red is 30 as stored; the still must show it first.
  texels[0] = 10, texels[1] = 20, texels[2] = 30, texels[3] = 255;  // B, G, R, A as stored
  auto readback = Readback::open(device_, target::Every{.dir = dir_ / "stills", .every = 1},
                                 TextureFormat::Bgra8Unorm, {64, 64}, 60);
  ASSERT_TRUE(readback && *readback);
  EXPECT_TRUE((*readback)->swap_red_blue());
  // 64 × 4 = 256 bytes a row already fills the padded row, so the buffer is exactly 256 × 64.
  EXPECT_EQ((*readback)->padded_row_bytes(), 256u);
  EXPECT_EQ((*readback)->buffer().size(), 256u * 64);
  EXPECT_EQ((*readback)->buffer().usage(), BufferUsage::MapRead | BufferUsage::CopyDst);
  Texture texture = surface_stand_in(TextureFormat::Bgra8Unorm, 64, 64, texels);
  ASSERT_TRUE(capture(**readback, texture, 0));
  // collect leaves the buffer unmapped, ready for the next copy.
  EXPECT_EQ((*readback)->buffer().map_state(), MapState::Unmapped);
  auto still = read_still(dir_ / "stills" / "frame-00000.png");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->width, 64u);
  EXPECT_EQ(still->height, 64u);
  const Bytes first(still->rgba.begin(), still->rgba.begin() + 4);
  EXPECT_EQ(first, (Bytes{30, 20, 10, 255}));
  EXPECT_EQ(still->rgba, as_rgba(texels, true));
}

TEST_F(ReadbackTest, EveryReadableFormatAndPaddedWidthGivesExactPixels) {
  struct Format {
    TextureFormat format;
    bool bgra;
  };
  const Format formats[] = {{TextureFormat::Rgba8Unorm, false},
                            {TextureFormat::Rgba8UnormSrgb, false},
                            {TextureFormat::Bgra8Unorm, true},
                            {TextureFormat::Bgra8UnormSrgb, true}};
  for (const Format& f : formats) {
    // Widths give rows of 4, 252, 256 and 260 bytes, so padding is needed, not needed, and needed
    // past one padded row. Exact pixels mean the padding is removed from each row.
    for (std::uint32_t width : {1u, 63u, 64u, 65u}) {
      SCOPED_TRACE(::testing::Message() << format_name(f.format) << " width " << width);
      const std::uint32_t height = 5;
      const fs::path dir = dir_ / std::string(format_name(f.format));
      auto readback = Readback::open(device_, target::Every{.dir = dir, .every = 0}, f.format,
                                     {width, height}, 60);
      ASSERT_TRUE(readback && *readback);
      const Bytes texels = stored_texels(width, height);
      ASSERT_TRUE(capture(**readback, surface_stand_in(f.format, width, height, texels), 0));
      auto still = read_still(dir / "frame-00000.png");
      ASSERT_TRUE(still);
      EXPECT_EQ(still->width, width);
      EXPECT_EQ(still->height, height);
      // The stored values, with no colour-space conversion for the sRGB formats.
      EXPECT_EQ(still->rgba, as_rgba(texels, f.bgra));
      // Each readback is finished before the next one writes frame-00000.png in the same folder.
      std::move(**readback).finish();
    }
  }
}

TEST_F(ReadbackTest, StillsAreNamedAfterTheStepOrTheSnap) {
  auto readback = Readback::open(device_, target::Snaps{.dir = dir_ / "snaps"},
                                 TextureFormat::Rgba8Unorm, {4, 4}, 60);
  ASSERT_TRUE(readback && *readback);
  const Texture texture = surface_stand_in(TextureFormat::Rgba8Unorm, 4, 4, stored_texels(4, 4));
  ASSERT_TRUE(capture(**readback, texture, 7));
  ASSERT_TRUE(capture(**readback, texture, 123456));
  ASSERT_TRUE(capture(**readback, texture, 9, "dawn"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "snaps")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Steps are padded to five digits, wider steps keep all their digits, and a snap name replaces
  // the step name.
  EXPECT_EQ(names, (std::vector<std::string>{"dawn.png", "frame-00007.png", "frame-123456.png"}));
  EXPECT_TRUE(log_.str().empty()) << "no log line per still: " << log_.str();
}

TEST_F(ReadbackTest, AFormatThatCannotBeWrittenFailsBeforeAnythingIsMade) {
  const fs::path dir = dir_ / "never";
  auto readback = Readback::open(device_, target::Every{.dir = dir, .every = 1},
                                 TextureFormat::Rgba16Float, {64, 64}, 60);
  ASSERT_FALSE(readback);
  EXPECT_EQ(readback.error(), (ClipError{clip_error::Format{.format = "Rgba16Float"}}));
  EXPECT_EQ(readback.error().to_string(), "Rgba16Float is not a format the readback can write");
  // The format is checked before the folder would be made.
  EXPECT_FALSE(fs::exists(dir));
}

TEST(ReadbackFormats, NamesAndTheFourFormatsThatAreRead) {
  struct Row {
    TextureFormat format;
    std::string_view name;
    bool readable;
  };
  const Row rows[] = {
      {TextureFormat::Undefined, "Undefined", false},
      {TextureFormat::R8Unorm, "R8Unorm", false},
      {TextureFormat::R8Uint, "R8Uint", false},
      {TextureFormat::Rg16Float, "Rg16Float", false},
      {TextureFormat::Rgba8Unorm, "Rgba8Unorm", true},
      {TextureFormat::Rgba8UnormSrgb, "Rgba8UnormSrgb", true},
      {TextureFormat::Bgra8Unorm, "Bgra8Unorm", true},
      {TextureFormat::Bgra8UnormSrgb, "Bgra8UnormSrgb", true},
      {TextureFormat::Rgba16Float, "Rgba16Float", false},
      {TextureFormat::R32Float, "R32Float", false},
      {TextureFormat::R32Uint, "R32Uint", false},
      {TextureFormat::Rgba32Float, "Rgba32Float", false},
      {TextureFormat::Depth32Float, "Depth32Float", false},
      {TextureFormat::Bc4RUnorm, "Bc4RUnorm", false},
      {TextureFormat::Bc5RgUnorm, "Bc5RgUnorm", false},
      {TextureFormat::Bc7RgbaUnorm, "Bc7RgbaUnorm", false},
      {TextureFormat::Bc7RgbaUnormSrgb, "Bc7RgbaUnormSrgb", false},
  };
  // Ties the table to the enum so that a new format needs a row. This holds only while the
  // enumerators run from 0 without gaps.
  static_assert(std::size(rows) == static_cast<std::size_t>(TextureFormat::Bc7RgbaUnormSrgb) + 1);
  for (const Row& r : rows) {
    EXPECT_EQ(format_name(r.format), r.name);
    EXPECT_EQ(readback_format(r.format), r.readable) << r.name;
  }
}

TEST_F(ReadbackTest, TheStillsFolderIsMadeWithItsParents) {
  const fs::path dir = dir_ / "a" / "b" / "c";
  auto readback = Readback::open(device_, target::Every{.dir = dir, .every = 1},
                                 TextureFormat::Rgba8Unorm, {2, 2}, 60);
  ASSERT_TRUE(readback && *readback);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(std::get<output::Stills>((*readback)->output()).dir, dir);
  // Target None opens successfully but holds no readback: the outer result is true and the inner
  // value false.
  auto none = Readback::open(device_, target::None{}, TextureFormat::Rgba8Unorm, {2, 2}, 60);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(ReadbackTest, PlacesThatCannotTakeAStillGiveWriteWithThatPath) {
  std::ofstream(dir_ / "a-file") << "x";
  // Opening fails when the folder would have to be a file that already exists, and the error
  // carries that path.
  auto under_file = Readback::open(device_, target::Every{.dir = dir_ / "a-file", .every = 1},
                                   TextureFormat::Rgba8Unorm, {2, 2}, 60);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().to_string(),
            "could not write " + (dir_ / "a-file").string() + ": Not a directory");

  // A folder where the still should go.
  const fs::path stills = dir_ / "stills";
  auto readback = Readback::open(device_, target::Every{.dir = stills, .every = 1},
                                 TextureFormat::Rgba8Unorm, {2, 2}, 60);
  ASSERT_TRUE(readback && *readback);
  fs::create_directories(stills / "frame-00003.png");
  auto collected = capture(
      **readback, surface_stand_in(TextureFormat::Rgba8Unorm, 2, 2, stored_texels(2, 2)), 3);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error(), (ClipError{clip_error::Write{.path = stills / "frame-00003.png",
                                                            .source = "Is a directory"}}));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(stills)) left.push_back(e.path());
  // The failed write leaves only the folder that blocked it.
  EXPECT_EQ(left, std::vector<fs::path>{stills / "frame-00003.png"}) << "a temporary was left";
}

TEST_F(ReadbackTest, AFrameLargerThanTheDeviceAllowsInOneBufferIsRefusedUpFront) {
  const std::uint64_t most = device_.limits().max_buffer_size;
  // 65536 pixels wide is 262144 bytes a row; enough rows to pass any device's limit.
  const std::uint32_t rows = static_cast<std::uint32_t>(most / 262144 + 1);
  const std::uint64_t needs = std::uint64_t{262144} * rows;
  const fs::path dir = dir_ / "never";
  auto readback = Readback::open(device_, target::Every{.dir = dir, .every = 1},
                                 TextureFormat::Rgba8Unorm, {65536, rows}, 60);
  ASSERT_FALSE(readback);
  EXPECT_EQ(readback.error().to_string(), "reading the frame back failed: the frame needs " +
                                              std::to_string(needs) + " bytes, more than the " +
                                              std::to_string(most) +
                                              " bytes the device allows in one buffer");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ReadbackTest, StillsReopenAtTheNewSizeAfterAResize) {
  CaptureState state;
  const CaptureTarget target = target::Every{.dir = dir_ / "stills", .every = 1};
  // prepare_capture opens the capture into the state, and opened records that an open was tried.
  ASSERT_TRUE(prepare_capture(state, device_, target, TextureFormat::Bgra8Unorm, {64, 32}, 60));
  ASSERT_TRUE(state.readback);
  EXPECT_TRUE(state.opened);
  const Buffer first_buffer = state.readback->buffer();
  ASSERT_TRUE(capture(*state.readback,
                      surface_stand_in(TextureFormat::Bgra8Unorm, 64, 32, stored_texels(64, 32)),
                      0));
  // The same size keeps the capture.
  ASSERT_TRUE(prepare_capture(state, device_, target, TextureFormat::Bgra8Unorm, {64, 32}, 60));
  // An unchanged size keeps the same readback buffer.
  EXPECT_EQ(state.readback->buffer(), first_buffer);

  fs::remove_all(dir_ / "stills");  // made again when the capture reopens
  ASSERT_TRUE(prepare_capture(state, device_, target, TextureFormat::Bgra8Unorm, {33, 17}, 60));
  ASSERT_TRUE(state.readback);
  EXPECT_NE(state.readback->buffer(), first_buffer);
  EXPECT_EQ(state.readback->size(), (FrameSize{33, 17}));
  // 33 × 4 = 132 bytes a row is padded to 256, so the buffer is 256 × 17 = 4352 bytes.
  EXPECT_EQ(state.readback->buffer().size(), 256u * 17);
  const Bytes texels = stored_texels(33, 17);
  ASSERT_TRUE(
      capture(*state.readback, surface_stand_in(TextureFormat::Bgra8Unorm, 33, 17, texels), 1));
  auto still = read_still(dir_ / "stills" / "frame-00001.png");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->width, 33u);
  EXPECT_EQ(still->height, 17u);
  EXPECT_EQ(still->rgba, as_rgba(texels, true));
}

TEST_F(ReadbackTest, AClipTakesEveryFrameAndIsVoidAfterAResize) {
  fake_ffmpeg(fake_recording());
  const fs::path clip = dir_ / "clips" / "run.mp4";
  const CaptureTarget target = target::Clip{.path = clip};
  CaptureState state;
  ASSERT_TRUE(prepare_capture(state, device_, target, TextureFormat::Bgra8Unorm, {1920, 1080}, 60));
  ASSERT_TRUE(state.readback);
  ASSERT_TRUE(std::holds_alternative<ClipWriter>(state.readback->output()));
  // 1920 × 4 = 7680 bytes, already a whole number of 256-byte rows.
  EXPECT_EQ(state.readback->padded_row_bytes(), 7680u);

  // Small frames are enough to follow the bytes: open a second capture at 5 × 3.
  CaptureState small;
  const fs::path small_clip = dir_ / "small.mp4";
  auto recorded = dir_ / "frames";
  {
    // The inner scope ends `discarded` before the small clip opens; the fake processes of both
    // clips write the same "frames" file.
    CaptureState discarded = std::move(state);
    // The resize: the clip is discarded and the frame fails.
    auto resized =
        prepare_capture(discarded, device_, target, TextureFormat::Bgra8Unorm, {1280, 720}, 60);
    ASSERT_FALSE(resized);
    EXPECT_EQ(resized.error().to_string(),
              "the window was resized from (1920, 1080) to (1280, 720) during the clip, so the "
              "clip is void");
    // The failing resize also drops the readback and deletes the partial clip file.
    EXPECT_FALSE(discarded.readback);
    EXPECT_FALSE(fs::exists(clip)) << "the void clip was left behind";
  }
  ASSERT_TRUE(prepare_capture(small, device_, target::Clip{.path = small_clip},
                              TextureFormat::Bgra8Unorm, {5, 3}, 60));
  ASSERT_TRUE(small.readback);
  std::string sent;
  for (std::uint32_t step = 0; step < 3; ++step) {
    Bytes texels = stored_texels(5, 3);
    // The first byte carries the step so that each frame differs and the frames' order shows in
    // the bytes sent.
    texels[0] = static_cast<std::uint8_t>(step);
    ASSERT_TRUE(
        capture(*small.readback, surface_stand_in(TextureFormat::Bgra8Unorm, 5, 3, texels), step));
    const Bytes rgba = as_rgba(texels, true);
    // ffmpeg gets packed RGBA with no row padding: 5 × 3 × 4 = 60 bytes a frame, 180 in all.
    sent.append(rgba.begin(), rgba.end());
  }
  // finish closes the pipe, which ends the fake's cat so that it writes the clip.
  std::move(*small.readback).finish();
  // Compared with EXPECT_TRUE so that the binary bytes are not printed on failure.
  EXPECT_TRUE(slurp(recorded) == sent) << "ffmpeg did not get every frame as RGBA";
  EXPECT_EQ(slurp(small_clip), "clip");
  EXPECT_TRUE(log_.str().empty()) << log_.str();
}

TEST_F(ReadbackTest, AnFfmpegThatHasEndedFailsTheFrame) {
  // This fake exits without reading, so writing the 262144-byte frame finds the pipe closed.
  fake_ffmpeg("exit 0");
  auto readback = Readback::open(device_, target::Clip{.path = dir_ / "clip.mp4"},
                                 TextureFormat::Rgba8Unorm, {256, 256}, 60);
  ASSERT_TRUE(readback && *readback);
  auto collected =
      capture(**readback,
              surface_stand_in(TextureFormat::Rgba8Unorm, 256, 256, stored_texels(256, 256)), 0);
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().to_string(), "ffmpeg stopped accepting frames: Broken pipe");
  std::move(**readback).finish();
}

// Only the empty bin folder is searched, so no ffmpeg is found.
TEST_F(ReadbackTest, WithoutFfmpegTheRunCapturesNothingAndWarnsOnce) {
  ::setenv("PATH", (dir_ / "bin").string().c_str(), 1);
  CaptureState state;
  const CaptureTarget target = target::Clip{.path = dir_ / "clip.mp4"};
  for (int frame = 0; frame < 3; ++frame) {
    // opened stays true with no readback, so later frames do not try again and the warning is
    // written only once over three frames.
    ASSERT_TRUE(prepare_capture(state, device_, target, TextureFormat::Rgba8Unorm, {8, 8}, 60));
    EXPECT_FALSE(state.readback);
    EXPECT_TRUE(state.opened);
  }
  std::istringstream lines(log_.str());
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    ++count;
    EXPECT_NE(line.find("ffmpeg isn't on PATH, so there is no clip"), std::string::npos) << line;
  }
  EXPECT_EQ(count, 1);
}

// ---- A real window ----

class WindowReadbackTest : public ReadbackTest {
 protected:
  void SetUp() override {
    // The sdl_ flag is set only after video starts; a skip or a failure before it leaves TearDown
    // with nothing of SDL or the base fixture to undo.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    sdl_ = true;
    ReadbackTest::SetUp();
    window_ = SDL_CreateWindow("capture", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, 96, 64,
                               SDL_WINDOW_VULKAN);
    ASSERT_NE(window_, nullptr) << SDL_GetError();
    auto surface = instance_.create_surface({.sdl_window = window_});
    ASSERT_TRUE(surface) << surface.error().to_string();
    surface_ = *surface;
  }
  void TearDown() override {
    // The surface is released before the base fixture tears down the GPU objects, and the window
    // is destroyed after that.
    surface_ = {};
    if (sdl_) ReadbackTest::TearDown();
    if (window_) SDL_DestroyWindow(window_);
    if (sdl_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  bool sdl_ = false;
  SDL_Window* window_ = nullptr;
  Surface surface_;
};

TEST_F(WindowReadbackTest, AClearedSurfaceIsCapturedBeforePresentInRgbaOrder) {
  ASSERT_TRUE(surface_.capabilities(adapter_).usages.contains(TextureUsage::CopySrc));
  surface_.configure(device_, {.usage = TextureUsage::RenderAttachment | TextureUsage::CopySrc,
                               .format = TextureFormat::Bgra8Unorm,
                               .width = 96,
                               .height = 64,
                               .present_mode = PresentMode::Fifo});
  auto readback = Readback::open(device_, target::Every{.dir = dir_ / "stills", .every = 1},
                                 TextureFormat::Bgra8Unorm, {96, 64}, 60);
  ASSERT_TRUE(readback && *readback);
  SurfaceTexture frame = surface_.get_current_texture();
  ASSERT_TRUE(frame.texture) << to_string(frame.status);
  CommandEncoder encoder = device_.create_command_encoder();
  RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = "clear",
       .color_attachments = {RenderPassColorAttachment{.view = frame.texture.create_view(),
                                                       .clear_value = {0.2, 0.4, 0.6, 1.0}}}});
  pass.end();
  (*readback)->record_copy(encoder, frame.texture);
  submit(encoder);
  ASSERT_TRUE((*readback)->collect(device_, 0, std::nullopt));
  surface_.present();
  auto still = read_still(dir_ / "stills" / "frame-00000.png");
  ASSERT_TRUE(still);
  ASSERT_EQ(still->width, 96u);
  ASSERT_EQ(still->height, 64u);
  // 0.2, 0.4 and 0.6 of 255, stored unchanged by the plain (not sRGB) format.
  Bytes want;
  // 0.2, 0.4 and 0.6 of 255 are 51, 102 and 153; the texture stores them as BGRA and the still
  // holds them as RGBA.
  for (int i = 0; i < 96 * 64; ++i) want.insert(want.end(), {51, 102, 153, 255});
  EXPECT_EQ(still->rgba, want);
}

}  // namespace
}  // namespace qm_render::capture
