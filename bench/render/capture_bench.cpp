// Capture costs beside the plain work they stand on, measured in the same run:
// - png_still: a 256 x 256 still (a gradient with noise) through the PNG writer, beside
//   zlib_compress2_level6 of the same raw bytes; the writer should take at most 3x as long.
// - clip_pipe: 64 frames of 256 x 256 through ClipWriter::write_frame into a child that
//   discards its input (at least 500 MB/s), beside clip_plain_copy of the same bytes.
// - frame_repack_swap: a mapped 1920 x 1080 BGRA frame repacked into RGBA, beside
//   frame_plain_copy of the same bytes; at most 3x as long.
#include <unistd.h>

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
#include <zlib.h>

#include "render/capture/clip.hpp"
#include "render/capture/frames.hpp"
#include "render/capture/png.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// What a rendered frame looks like to the compressor: smooth colour with a little noise.
const Bytes& gradient_with_noise() {
  static const Bytes pixels = [] {
    constexpr int kSide = 256;
    Bytes out(kSide * kSide * 4);
    std::mt19937 random(7);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        std::uint8_t* p = &out[(y * kSide + x) * 4];
        p[0] = static_cast<std::uint8_t>(std::clamp(x + noise(random), 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(y + noise(random), 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp((x + y) / 2 + noise(random), 0, 255));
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
    if (!png) throw std::runtime_error(png.error().to_string());
    size = png->size();
    benchmark::DoNotOptimize(png->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pixels.size()));
  state.counters["out_bytes"] = static_cast<double>(size);
}
BENCHMARK(png_still)->Unit(benchmark::kMicrosecond);

void zlib_compress2_level6(benchmark::State& state) {
  const Bytes& pixels = gradient_with_noise();
  Bytes out(compressBound(pixels.size()));
  uLongf size = 0;
  for (auto _ : state) {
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

constexpr std::uint32_t kClipSide = 256;
constexpr int kClipFrames = 64;

const Bytes& clip_frame() {
  static const Bytes frame = [] {
    Bytes out(std::size_t{kClipSide} * kClipSide * 4);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 13);
    return out;
  }();
  return frame;
}

// A stand-in "ffmpeg" that reads and drops everything, first on PATH for this process.
void use_discarding_ffmpeg() {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qm_bench_clip_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "ffmpeg") << "#!/bin/sh\nexec cat > /dev/null\n";
  fs::permissions(dir / "ffmpeg", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + (old != nullptr ? old : "/usr/bin:/bin")).c_str(), 1);
}

void clip_pipe(benchmark::State& state) {
  use_discarding_ffmpeg();
  auto writer = qm_render::capture::ClipWriter::open(
      std::filesystem::temp_directory_path() / "qm_bench_clip.mp4", kClipSide, kClipSide, 60);
  if (!writer) throw std::runtime_error("the discarding ffmpeg did not start");
  const Bytes& frame = clip_frame();
  for (auto _ : state) {
    for (int i = 0; i < kClipFrames; ++i) {
      if (writer->write_frame(frame)) throw std::runtime_error("a frame was refused");
    }
  }
  std::move(*writer).discard();
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kClipFrames * frame.size()));
}
BENCHMARK(clip_pipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void clip_plain_copy(benchmark::State& state) {
  const Bytes& frame = clip_frame();
  Bytes target(frame.size() * kClipFrames);
  for (auto _ : state) {
    for (int i = 0; i < kClipFrames; ++i) {
      std::memcpy(target.data() + i * frame.size(), frame.data(), frame.size());
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * kClipFrames * frame.size()));
}
BENCHMARK(clip_plain_copy)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::vector<std::byte>& mapped_hd_frame() {
  static const std::vector<std::byte> mapped = [] {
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
