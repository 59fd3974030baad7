// Capture costs beside the plain work they stand on, measured in the same run:
// - png_still: a 256 x 256 still (a gradient with noise) through the PNG writer, beside
//   zlib_compress2_level6 of the same raw bytes; the writer should take at most 3x as long.
//   png_still_beside_compress2 alternates the two in one loop, so that a change in the
//   machine's load falls on both sides of the ratio.
// - png_interface_still: a launcher-like 1280 x 720 screen (flat panels, borders, text in the
//   launcher's fonts), for the writer's time and size on interface pictures.
// - clip_pipe: 64 frames of 256 x 256 through ClipWriter::write_frame into a child that
//   discards its input (at least 500 MB/s), beside clip_plain_copy of the same bytes.
// - frame_repack_swap: a mapped 1920 x 1080 BGRA frame repacked into RGBA, beside
//   frame_plain_copy of the same bytes; at most 3x as long.
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

#include "render/capture/clip.hpp"
#include "render/capture/frames.hpp"
#include "render/capture/png.hpp"
#include "ui/fonts/launcher_fonts.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What a rendered frame looks like to the compressor: smooth colour with a little noise.
const Bytes& gradient_with_noise() {
  // The lambda runs once, on the first call, so png_still, zlib_compress2_level6 and
  // png_still_beside_compress2 all read the same 256 x 256 x 4 = 262,144 RGBA bytes.
  static const Bytes pixels = [] {
    constexpr int kSide = 256;
    Bytes out(kSide * kSide * 4);
    // The fixed seed gives the same noise on every run, so output sizes can be compared across
    // runs.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        std::uint8_t* p = &out[(y * kSide + x) * 4];
        // Noise can push a channel past its range, and the clamp holds it in 0..255: at x = 255
        // with noise +3, 258 becomes 255; at x = 0 with noise -3, -3 becomes 0.
        p[0] = static_cast<std::uint8_t>(std::clamp(x + noise(random), 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(y + noise(random), 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp((x + y) / 2 + noise(random), 0, 255));
        // Alpha is always opaque, so only the three colour channels vary.
        p[3] = 255;
      }
    }
    return out;
  }();
  return pixels;
}

void png_still(benchmark::State& state) {
  const Bytes& pixels = gradient_with_noise();
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = qm_render::capture::encode_png(256, 256, pixels);
    // A failed encode throws and ends the run, so a failure is never timed as if it were an
    // encode.
    if (!png) throw std::runtime_error(png.error().to_string());
    // Every iteration encodes the same input, so the last size stands for all of them.
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  // Throughput counts raw input bytes, not PNG bytes, so it matches the compress2 case.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
  state.counters["out_bytes"] = static_cast<double>(size);
}
BENCHMARK(png_still)->Unit(benchmark::kMicrosecond);

void zlib_compress2_level6(benchmark::State& state) {
  const Bytes& pixels = gradient_with_noise();
  // compressBound is the worst-case output size, so this buffer, sized once, always has room.
  Bytes out(compressBound(pixels.size()));
  uLongf size = 0;
  for (auto _ : state) {
    // compress2 treats size as both the room available and, on return, the compressed length, so
    // it is reset on every pass.
    size = out.size();
    if (compress2(out.data(), &size, pixels.data(), pixels.size(), 6) != Z_OK) {
      throw std::runtime_error("compress2 failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
  state.counters["out_bytes"] = static_cast<double>(size);
}
BENCHMARK(zlib_compress2_level6)->Unit(benchmark::kMicrosecond);

void png_still_beside_compress2(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const Bytes& pixels = gradient_with_noise();
  Bytes out(compressBound(pixels.size()));
  // Sums of each side's time across all iterations. The ratio is taken from these sums, not from
  // per-iteration ratios.
  Clock::duration still{}, deflate{};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto png = qm_render::capture::encode_png(256, 256, pixels);
    if (!png) throw std::runtime_error(png.error().to_string());
    benchmark::DoNotOptimize(png->data());
    const auto middle = Clock::now();
    uLongf size = out.size();
    if (compress2(out.data(), &size, pixels.data(), pixels.size(), 6) != Z_OK) {
      throw std::runtime_error("compress2 failed");
    }
    benchmark::DoNotOptimize(out.data());
    // Both durations are added only after both steps have run, so one pass of the loop pairs one
    // encode with one compress2.
    still += middle - start;
    deflate += Clock::now() - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["still_us"] = std::chrono::duration<double, std::micro>(still).count() / n;
  state.counters["compress2_us"] = std::chrono::duration<double, std::micro>(deflate).count() / n;
  // This is a ratio of totals: for example, 300 us of encoding against 120 us of compress2 gives
  // 2.5, inside the 3x goal.
  state.counters["ratio"] =
      std::chrono::duration<double>(still) / std::chrono::duration<double>(deflate);
}
BENCHMARK(png_still_beside_compress2)->Unit(benchmark::kMicrosecond);

// A launcher-like screen: a dark radial background, a title bar, two bordered panels of text
// lines in the launcher's Rajdhani, headings in Orbitron, a progress bar and a gradient button.
class InterfacePicture {
 public:
  // The vector starts zeroed; the background pass in draw sets every pixel, including alpha 255,
  // before anything else is drawn.
  InterfacePicture(int width, int height)
      : width_(width), height_(height), pixels_(std::size_t(width) * height * 4) {}

  Bytes draw() {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) throw std::runtime_error("FreeType did not start");
    const auto fonts = qm_ui::launcher_font_files();
    FT_Face heading = face(library, fonts[1].latin);  // Orbitron bold
    FT_Face body = face(library, fonts[3].latin);     // Rajdhani regular
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        // d is the distance from a point at 70% of the width and 30% of the height, divided by the
        // width. At that point d = 0 and the colour is (38, 52, 92). At the corner (0, 720) the
        // distance is about 1028, so d is about 0.80 and the colour is about (14, 20, 36).
        const float d = std::hypot(x - width_ * 0.7f, y - height_ * 0.3f) / width_;
        // With alpha 1, blend overwrites the pixel.
        blend(x, y, {8 + 30 * (1 - d), 12 + 40 * (1 - d), 22 + 70 * (1 - d)}, 1);
      }
    }
    rect(0, 0, width_, 56, {6, 10, 18}, 0.9f, false);
    text(heading, 26, 24, 38, "CINDRAL SPACE", {200, 230, 255});
    const char* tabs[] = {"PLAY", "NEWS", "SETTINGS", "ACCOUNT"};
    // With a width of 1280 the tabs start at x = 760, 880, 1000 and 1120.
    for (int i = 0; i < 4; ++i)
      text(body, 18, width_ - 520 + i * 120, 36, tabs[i], {150, 180, 210});
    const char* words[] = {"patch",  "notes",  "server", "region",  "update",  "the",   "fleet",
                           "mining", "sector", "new",    "ships",   "balance", "fixed", "drive",
                           "launch", "queue",  "online", "players", "status",  "ready"};
    // The seeded generator makes the same word lines on every draw.
    std::mt19937 random(5);
    const auto line = [&](int count) {
      std::string s;
      for (int k = 0; k < count; ++k) s += std::string(words[random() % 20]) + ' ';
      return s;
    };
    rect(24, 80, width_ / 3, height_ - 110, {12, 18, 30}, 0.85f, true);
    // For a height of 720 this gives (720 - 140) / 24 = 24 rows, with baselines from 112 to 664,
    // inside the panel that spans y 80 to 690.
    for (int row = 0; row < (height_ - 140) / 24; ++row)
      text(body, 16, 40, 112 + row * 24, line(3 + static_cast<int>(random() % 6)), {190, 200, 215});
    // For a width of 1280: 426 + 48 = 474.
    const int right = width_ / 3 + 48;
    rect(right, 80, width_ - width_ / 3 - 72, height_ / 2 - 60, {12, 18, 30}, 0.85f, true);
    text(heading, 22, right + 16, 116, "LATEST UPDATE 0.48.2", {220, 235, 255});
    for (int row = 0; row < 6; ++row)
      text(body, 16, right + 16, 150 + row * 22, line(9), {170, 185, 205});
    // The bar sits at y = 630 with a width of 1280 - 426 - 300 = 554 pixels. The filled part is
    // 554 * 63 / 100 = 349 pixels, using integer division.
    const int bar = height_ - 90;
    const int bar_width = width_ - width_ / 3 - 300;
    rect(right, bar, bar_width, 10, {30, 40, 60}, 1, false);
    rect(right, bar, bar_width * 63 / 100, 10, {60, 170, 240}, 1, false);
    text(body, 15, right, bar - 8, "Downloading 1.2 GB of 1.9 GB  -  12.4 MB/s", {160, 190, 220});
    // The button covers rows 610 to 659 and columns 1060 to 1239. t runs from 0 to 179/180, so the
    // blue-green rises from left to right.
    for (int y = bar - 20; y < bar + 30; ++y) {
      for (int x = width_ - 220; x < width_ - 40; ++x) {
        const float t = (x - (width_ - 220)) / 180.0f;
        blend(x, y, {40 + 60 * t, 140 + 40 * t, 220}, 1);
      }
    }
    text(heading, 22, width_ - 175, bar + 12, "PLAY", {10, 20, 30});
    // The faces are released before the library that owns them.
    FT_Done_Face(heading);
    FT_Done_Face(body);
    FT_Done_FreeType(library);
    // Returns a copy of the drawn pixels.
    return pixels_;
  }

 private:
  using Colour = std::array<float, 3>;

  // FreeType reads a memory face from these bytes without copying them, so they must outlive the
  // face.
  static FT_Face face(FT_Library library, std::span<const std::uint8_t> bytes) {
    FT_Face f = nullptr;
    if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &f) != 0)
      throw std::runtime_error("a launcher font did not load");
    return f;
  }
  void blend(int x, int y, const Colour& c, float a) {
    // Pixels outside the picture are dropped, so text and shapes may run past the edges without
    // writing out of range.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
    std::uint8_t* p = &pixels_[(std::size_t(y) * width_ + x) * 4];
    // A straight mix truncated to a byte: p = 100, c = 200, a = 0.5 gives 150.
    for (int i = 0; i < 3; ++i) p[i] = static_cast<std::uint8_t>(p[i] * (1 - a) + c[i] * a);
    p[3] = 255;
  }
  void rect(int x0, int y0, int w, int h, const Colour& fill, float a, bool border) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        // Border pixels take a fixed colour at full alpha, whatever the fill and its alpha.
        const bool edge = border && (x == x0 || y == y0 || x == x0 + w - 1 || y == y0 + h - 1);
        blend(x, y, edge ? Colour{70, 160, 220} : fill, edge ? 1.0f : a);
      }
    }
  }
  void text(FT_Face f, int size, int x, int baseline, const std::string& s, const Colour& c) {
    // A width of 0 tells FreeType to use the height for both dimensions.
    FT_Set_Pixel_Sizes(f, 0, size);
    for (const char ch : s) {
      // A character that fails to load is skipped without moving the pen.
      if (FT_Load_Char(f, static_cast<unsigned char>(ch), FT_LOAD_RENDER) != 0) continue;
      const FT_Bitmap& b = f->glyph->bitmap;
      for (unsigned gy = 0; gy < b.rows; ++gy) {
        for (unsigned gx = 0; gx < b.width; ++gx) {
          const float a = b.buffer[gy * b.pitch + gx] / 255.0f;
          // Fully transparent glyph pixels are skipped, so they never darken the background.
          if (a > 0)
            blend(x + f->glyph->bitmap_left + static_cast<int>(gx),
                  baseline - f->glyph->bitmap_top + static_cast<int>(gy), c, a);
        }
      }
      // advance.x is in 26.6 fixed point; shifting by 6 gives whole pixels, so 640 becomes 10.
      x += static_cast<int>(f->glyph->advance.x >> 6);
    }
  }

  int width_, height_;
  Bytes pixels_;
};

void png_interface_still(benchmark::State& state) {
  // The static keeps FreeType drawing out of every timed loop; the picture is drawn once.
  static const Bytes pixels = InterfacePicture(1280, 720).draw();
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = qm_render::capture::encode_png(1280, 720, pixels);
    if (!png) throw std::runtime_error(png.error().to_string());
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
  state.counters["out_bytes"] = static_cast<double>(size);
}
BENCHMARK(png_interface_still)->Unit(benchmark::kMillisecond);

constexpr std::uint32_t kClipSide = 256;
constexpr int kClipFrames = 64;

const Bytes& clip_frame() {
  static const Bytes frame = [] {
    Bytes out(std::size_t{kClipSide} * kClipSide * 4);
    // A repeating byte pattern that wraps modulo 256. Each frame is 262,144 bytes, so 64 frames
    // make 16 MiB per iteration.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13);
    return out;
  }();
  return frame;
}

// A stand-in "ffmpeg" that reads and drops everything, first on PATH for this process.
void use_discarding_ffmpeg() {
  namespace fs = std::filesystem;
  // The process id keeps concurrent benchmark runs from sharing one script directory.
  const fs::path dir = fs::temp_directory_path() / ("qm_bench_clip_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The script replaces itself with cat writing to /dev/null, so it drains the pipe until its
  // input closes.
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\nexec cat > /dev/null\n";
  // owner_all includes the execute bit the script needs.
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  // If PATH is unset, a plain system path follows the script's directory.
  const char* old = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin")).c_str(), 1);
}

void clip_pipe(benchmark::State& state) {
  // The PATH change lasts for the rest of the process.
  use_discarding_ffmpeg();
  auto writer = qm_render::capture::ClipWriter::open(
      std::filesystem::temp_directory_path() / "qm_bench_clip.mp4", kClipSide, kClipSide, 60);
  if (!writer) throw std::runtime_error("the discarding ffmpeg did not start");
  const Bytes& frame = clip_frame();
  for (auto _ : state) {
    for (int i = 0; i < kClipFrames; ++i) {
      // Any truthy result from write_frame ends the run with an exception.
      if (writer->write_frame(frame)) throw std::runtime_error("a frame was refused");
    }
  }
  // discard takes the writer as an rvalue, so the writer is not used afterwards.
  std::move(*writer).discard();
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kClipFrames * frame.size()));
}
// Real time is used because the work is shared with a child process and waits on the pipe, which
// this process's CPU time would miss.
BENCHMARK(clip_pipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void clip_plain_copy(benchmark::State& state) {
  const Bytes& frame = clip_frame();
  Bytes target(frame.size() * kClipFrames);
  for (auto _ : state) {
    for (int i = 0; i < kClipFrames; ++i) {
      // Each frame goes to its own slot, so 64 copies fill the whole 16 MiB target.
      std::memcpy(target.data() + i * frame.size(), frame.data(), frame.size());
    }
    benchmark::DoNotOptimize(target.data());
    // ClobberMemory stops the compiler from treating the copies as dead stores.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kClipFrames * frame.size()));
}
BENCHMARK(clip_plain_copy)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<std::byte>& mapped_hd_frame() {
  static const std::vector<std::byte> mapped = [] {
    // The buffer is as large as readback_bytes gives for 1920 x 1080, so the repack can read every
    // row at the padded_row_bytes(1920) stride.
    const std::size_t bytes = qm_render::capture::readback_bytes({1920, 1080});
    std::vector<std::byte> out(bytes);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(i * 31 + 7);
    return out;
  }();
  return mapped;
}

void frame_repack_swap(benchmark::State& state) {
  const auto& mapped = mapped_hd_frame();
  const std::uint32_t stride = qm_render::capture::padded_row_bytes(1920);
  for (auto _ : state) {
    auto pixels = qm_render::capture::repack_rows(mapped, {1920, 1080}, stride, true);
    benchmark::DoNotOptimize(pixels.data());
  }
  // Throughput counts the whole mapped buffer, including any row padding.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mapped.size()));
}
BENCHMARK(frame_repack_swap)->Unit(benchmark::kMicrosecond);

// The same bytes into a fresh list, as the repack makes one per frame.
void frame_plain_copy(benchmark::State& state) {
  const auto& mapped = mapped_hd_frame();
  for (auto _ : state) {
    std::vector<std::uint8_t> pixels(mapped.size());
    std::memcpy(pixels.data(), mapped.data(), mapped.size());
    benchmark::DoNotOptimize(pixels.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mapped.size()));
}
BENCHMARK(frame_plain_copy)->Unit(benchmark::kMicrosecond);

}  // namespace
