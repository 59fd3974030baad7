// World streaming on the render thread and on the streaming thread:
// - residency_plan: one frame's plan on a 64 x 64 planet of 64-unit cells with reach 256 and
//   about 80 tracked cells (all loaded: the steady state of a walk), beside wanted_cells alone
//   for the same point and reach. Ratio at most 2.
// - region_load_job_files: the load job over a large region (50 pieces, 5,000 instances, 10
//   textures) through real files and the manifest, beside reading the same files into memory.
//   Ratio at most 1.5.
// - recook_watch_unchanged: `space::folder_changed` over a cooked folder whose revision did not
//   change, beside opening the same manifest and reading its first 128 bytes. Ratio at most 1.5.
// Each case alternates subject and baseline in one loop, so that a change in the machine's
// load falls on both sides of the ratio.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "assets/manifest.hpp"
#include "render/streaming/load.hpp"
#include "render/streaming/residency.hpp"
#include "render/streaming/world_cpu.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm_render::streaming;

void residency_plan(benchmark::State& state) {
  constexpr double kReach = 256;
  constexpr int kCalls = 200;
  const qm_render::RegionGrid planet{.columns = 64, .rows = 64, .cell = 64, .wraps = true};
  // Near the seam, so that the wanted cells wrap around the planet; about 80 cells tracked.
  const double x = 40, z = 2000;
  Residency residency;
  residency.reset(std::make_shared<const std::string>("planet"), planet, false, kReach,
                  kReach + 64);
  for (const WantedCell& w : residency::wanted_cells(planet, x, z, kReach + 24)) {
    residency.cells.emplace(w.cell, CellState::Loaded);
  }
  Clock::duration plan{}, wanted{};
  std::size_t requests = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      ResidencyPlan p = residency::plan(residency, x, z);
      requests += p.requests.size();
      benchmark::DoNotOptimize(p);
    }
    const auto middle = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto cells = residency::wanted_cells(planet, x, z, kReach);
      benchmark::DoNotOptimize(cells);
    }
    wanted += Clock::now() - middle;
    plan += middle - start;
  }
  if (requests != 0) throw std::logic_error("the steady state asked for cells");
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["tracked"] = static_cast<double>(residency.cells.size());
  state.counters["wanted"] =
      static_cast<double>(residency::wanted_cells(planet, x, z, kReach).size());
  state.counters["plan_us"] = std::chrono::duration<double, std::micro>(plan).count() / n;
  state.counters["wanted_us"] = std::chrono::duration<double, std::micro>(wanted).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(plan) / std::chrono::duration<double>(wanted);
}
BENCHMARK(residency_plan)->Unit(benchmark::kMicrosecond);

// A folder holding one large region and the ten textures its terrain slots name.
qm_cooked::CookedFolder large_region_folder() {
  qm_cooked::ChunkSpec chunk = qm_cooked::large_chunk(32, 50, 16, 5000);
  for (std::uint32_t t = 0; t < 10; ++t) {
    chunk.terrain_slots[t].texture = static_cast<std::uint32_t>(chunk.strings.size());
    chunk.strings.push_back(fmt::format("texture:big-{}", t));
  }
  qm_cooked::CookedFolder folder;
  folder.revision = "r1";
  folder.assets.push_back(
      {.name = "region:big-0000",
       .kind = "region",
       .bytes = qm_cooked::region_file(qm_cooked::sample_region(32, 1), chunk)});
  for (std::uint32_t t = 0; t < 10; ++t) {
    folder.assets.push_back(
        {.name = fmt::format("texture:big-{}", t),
         .kind = "texture",
         .bytes = qm_cooked::texture_file({.width = 256, .height = 256, .levels = 9})});
  }
  return folder;
}

void region_load_job_files(benchmark::State& state) {
  // A fresh page's first touch costs microseconds on a loaded virtual machine, and the C
  // library hands freed blocks of this size back at once: keep them, so that both sides run on
  // warm memory after the first round and the ratio weighs the work, not the page faults.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("qm_bench_region_load_{}", ::getpid());
  std::filesystem::remove_all(dir);
  const qm_cooked::CookedFolder folder = large_region_folder();
  const std::vector<std::string> files = qm_cooked::write_cooked_folder(dir, folder);
  auto manifest = qm_assets::Manifest::load(dir);
  if (!manifest) throw std::runtime_error(manifest.error().to_string());
  const RegionSource source{.name = "big",
                            .cooked = std::make_shared<CookedShared>(dir, std::move(*manifest))};
  const ContainerCache cache;
  const RegionRequest request{.space = std::make_shared<const std::string>("big")};

  std::uint64_t bytes = 0;
  // The files held in memory together, as the job's result holds them.
  const auto read_files = [&] {
    bytes = 0;
    std::vector<qm_assets::AlignedBytes> held;
    for (const std::string& file : files) {
      auto contents = qm_assets::AlignedBytes::read_file(dir / file);
      if (!contents) throw std::runtime_error(contents.error().to_string());
      bytes += contents->size();
      held.push_back(std::move(*contents));
    }
    benchmark::DoNotOptimize(held.data());
  };
  const auto load_region = [&] {
    const RegionLoad load = region_load_job(source, cache, request);
    if (!load.body || load.body->pieces.size() != 50 || load.body->textures.size() != 10) {
      throw std::runtime_error("the large region did not load whole");
    }
  };
  // Each side goes first every other round, so that neither always finds the other's memory
  // freshly given back.
  Clock::duration job{}, read{};
  bool job_first = true;
  for (auto _ : state) {
    const auto start = Clock::now();
    job_first ? load_region() : read_files();
    const auto middle = Clock::now();
    job_first ? read_files() : load_region();
    const auto end = Clock::now();
    job += job_first ? middle - start : end - middle;
    read += job_first ? end - middle : middle - start;
    job_first = !job_first;
  }
  std::filesystem::remove_all(dir);
  const double n = static_cast<double>(state.iterations());
  state.counters["job_ms"] = std::chrono::duration<double, std::milli>(job).count() / n;
  state.counters["read_ms"] = std::chrono::duration<double, std::milli>(read).count() / n;
  state.counters["kib"] = static_cast<double>(bytes) / 1024;
  state.counters["ratio"] =
      std::chrono::duration<double>(job) / std::chrono::duration<double>(read);
}
BENCHMARK(region_load_job_files)->Unit(benchmark::kMillisecond);

void recook_watch_unchanged(benchmark::State& state) {
  constexpr int kCalls = 50;
  const auto dir =
      std::filesystem::temp_directory_path() / fmt::format("qm_bench_recook_{}", ::getpid());
  std::filesystem::remove_all(dir);
  // A manifest of a few hundred assets: an unchanged revision must not read past its head.
  qm_cooked::CookedFolder folder;
  folder.revision = "r1";
  for (int i = 0; i < 300; ++i) {
    folder.assets.push_back({.name = fmt::format("mesh:m{}", i),
                             .kind = "mesh",
                             .bytes = qm_cooked::Bytes(16, std::byte{1})});
  }
  qm_cooked::write_cooked_folder(dir, folder);
  CookedListing listing = space::list_folder(dir);
  if (listing.revision != "r1") throw std::runtime_error("the revision did not read");
  const auto manifest = dir / "manifest.json";
  const auto read_head = [&] {
    std::FILE* file = std::fopen(manifest.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("the manifest did not open");
    char head[128];
    const std::size_t got = std::fread(head, 1, sizeof(head), file);
    std::fclose(file);
    benchmark::DoNotOptimize(head);
    return got;
  };
  Clock::duration watch{}, read{};
  std::size_t changes = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) changes += space::folder_changed(listing).size();
    const auto middle = Clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(read_head());
    read += Clock::now() - middle;
    watch += middle - start;
  }
  std::filesystem::remove_all(dir);
  if (changes != 0) throw std::logic_error("an unchanged folder reported changes");
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["watch_us"] = std::chrono::duration<double, std::micro>(watch).count() / n;
  state.counters["read_us"] = std::chrono::duration<double, std::micro>(read).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(watch) / std::chrono::duration<double>(read);
}
BENCHMARK(recook_watch_unchanged)->Unit(benchmark::kMicrosecond);

}  // namespace
