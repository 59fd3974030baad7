// Capture costs beside the plain work they stand on, measured in the same run:
// - png_still: a 256 x 256 still (a gradient with noise) through the PNG writer, beside
//   zlib_compress2_level6 of the same raw bytes; the writer should take at most 3x as long.
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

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

}  // namespace
