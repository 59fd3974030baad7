// A region's load into the scene:
// - RegionScene_fill: RegionScene::fill of a large chunk (50 pieces, 20,000 instances) into a
//   fresh scene, its uploads flushed and waited for, beside parsing the same containers alone
//   (the manifest, the region container and its chunk, and the 50 pieces). Ratio at most 3.
// The fresh scene is made between rounds, outside the timing: its pipelines take seconds to
// compile on the software device and are not part of what a region's load adds.
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "assets/mesh.hpp"
#include "bench/render/bench_device.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/region_scene.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm_render;

constexpr std::string_view kRegion = "region:large";

// A folder holding one region of 50 grid pieces and 20,000 instances of them.
std::filesystem::path large_region_dir() {
  static const std::filesystem::path dir = [] {
    const auto d = std::filesystem::temp_directory_path() /
                   fmt::format("qm_bench_region_scene_{}", ::getpid());
    std::filesystem::remove_all(d);
    qm_cooked::CookedFolder folder;
    folder.revision = "r1";
    folder.assets.push_back(
        {.name = std::string(kRegion),
         .kind = "region",
         .bytes = qm_cooked::region_file(qm_cooked::sample_region(32, 1),
                                         qm_cooked::large_chunk(32, 50, 16, 20000))});
    (void)qm_cooked::write_cooked_folder(d, folder);
    return d;
  }();
  return dir;
}

void RegionScene_fill(benchmark::State& state) {
  qm_gpu::Device& device = bench::device();
  qm_gpu::Queue queue = device.queue();
  const std::filesystem::path dir = large_region_dir();
  SceneSettings settings = testing::fixture_settings();

  // Parsing alone: what the load reads, without a scene.
  const auto parse = [&] {
    auto source = scene::RegionScene::read(dir, kRegion);
    if (!source) throw std::runtime_error(source.error().to_string());
    const qm_assets::ChunkAsset& chunk = *(*source)->chunk;
    for (std::uint32_t i = 0; i < chunk.pieces.size(); ++i) {
      auto piece = chunk.piece(i);
      if (!piece) throw std::runtime_error(piece.error().to_string());
      auto mesh = qm_assets::MeshAsset::parse(*piece);
      if (!mesh) throw std::runtime_error(mesh.error().to_string());
      benchmark::DoNotOptimize(mesh->header);
    }
  };

  Clock::duration fill{}, parsing{};
  std::uint64_t instances = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto made = GpuScene::create(device, queue, settings, "vulkan");
    if (!made) throw std::runtime_error(made.error().to_string());
    state.ResumeTiming();

    const auto loading = [&] {
      const Clock::time_point start = Clock::now();
      auto source = scene::RegionScene::read(dir, kRegion);
      if (!source) throw std::runtime_error(source.error().to_string());
      auto view = scene::RegionScene::fill(**made, dir, kRegion, **source, start);
      if (!view) throw std::runtime_error(view.error().to_string());
      (*made)->stores().flush();
      device.poll(qm_gpu::PollType::Wait);
      fill += Clock::now() - start;
    };
    const auto parsing_alone = [&] {
      const Clock::time_point start = Clock::now();
      parse();
      parsing += Clock::now() - start;
    };
    bench::take_turns(state.iterations(), loading, parsing_alone);
    instances = (*made)->instances().records().size();

    state.PauseTiming();
    made->reset();
    device.poll(qm_gpu::PollType::Wait);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["instances"] = static_cast<double>(instances);
  state.counters["fill_ms"] = std::chrono::duration<double, std::milli>(fill).count() / n;
  state.counters["parse_ms"] = std::chrono::duration<double, std::milli>(parsing).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(fill) / std::chrono::duration<double>(parsing);
}
BENCHMARK(RegionScene_fill)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
