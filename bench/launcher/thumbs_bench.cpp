// Fitting a decoded thumbnail: a 4096 × 4096 picture (64 MiB) brought down to 512 × 512,
// against copying its 64 MiB once, in the same run. The goal is at most four copies' time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "launcher/thumbs.hpp"

namespace {

using qm_launcher::thumbs::Image;

Image noisy(std::uint32_t side) {
  Image image{.rgba = std::vector<std::uint8_t>(std::size_t{side} * side * 4),
              .width = side,
              .height = side};
  std::uint32_t x = 12345;
  for (auto& b : image.rgba) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return image;
}

void BM_FitThumbnail4096(benchmark::State& state) {
  const Image source = noisy(4096);
  for (auto _ : state) {
    Image fitted = qm_launcher::thumbs::resize_box(source, 512, 512);
    benchmark::DoNotOptimize(fitted.rgba.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(source.rgba.size()));
}
BENCHMARK(BM_FitThumbnail4096)->Unit(benchmark::kMillisecond);

void BM_Copy64MiB(benchmark::State& state) {
  const Image source = noisy(4096);
  std::vector<std::uint8_t> target(source.rgba.size(), 1);
  for (auto _ : state) {
    std::memcpy(target.data(), source.rgba.data(), source.rgba.size());
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(source.rgba.size()));
}
BENCHMARK(BM_Copy64MiB)->Unit(benchmark::kMillisecond);

}  // namespace
