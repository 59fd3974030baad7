// The scene's stores are filled record by record while scenes and regions load:
// - StoreTable_fill: 1,000,000 records of 32 bytes inserted one at a time into a store table
//   (growth copies included), beside one queue write of the same 32 MB into a buffer of the
//   final size; both wait for the device. Ratio at most 2.
// - RangeAllocator_churn: 100,000 random allocations and frees over about 10,000 live runs,
//   beside the same inserts and erases on a std::map keyed by first granule. Ratio at most 4;
//   `free_runs` is the allocator's run count at the end.
// Each case alternates subject and baseline in one loop, so that a change in the machine's
// load falls on both sides of the ratio.
#include <malloc.h>

#include <chrono>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "render/records.hpp"
#include "render/scene/alloc.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tables.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using qm_render::GpuPalette;
using namespace qm_render::scene;

constexpr std::uint32_t kRecords = 1'000'000;

using qm_render::bench::finish;

void StoreTable_fill(benchmark::State& state) {
  // The first touch of a fresh page costs microseconds on a loaded virtual machine (64 MiB
  // took half a second here), and the GPU layer keeps its memory blocks while the C library
  // returns large freed blocks at once: keep them too, so that both sides run on warm memory
  // after the first iteration.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  std::vector<GpuPalette> records(kRecords);
  for (std::uint32_t i = 0; i < kRecords; ++i) records[i].tints[0] = i;
  std::uint64_t growths = 0;
  const auto fill_table = [&] {
    Stores stores(device, queue);
    StoreTable<GpuPalette> palettes(StoreKind::TintPalettes);
    for (const GpuPalette& record : records) {
      const auto inserted = palettes.insert(std::span(&record, 1), stores);
      if (!inserted) throw std::runtime_error(inserted.error().to_string());
    }
    stores.flush();
    finish(device);
    growths = stores.growths();
  };
  const auto write_once = [&] {
    qm_gpu::Buffer buffer =
        device.create_buffer({.label = "bench palettes",
                              .size = std::uint64_t{kRecords} * sizeof(GpuPalette),
                              .usage = qm_gpu::BufferUsage::Storage | qm_gpu::BufferUsage::CopyDst |
                                       qm_gpu::BufferUsage::CopySrc});
    queue.write_buffer(buffer, 0, std::as_bytes(std::span(records)));
    finish(device);
  };
  // One untimed round first: it pays for the fresh pages.
  fill_table();
  write_once();
  Clock::duration table{}, single{};
  for (auto _ : state) {
    const auto start = Clock::now();
    fill_table();
    const auto middle = Clock::now();
    write_once();
    table += middle - start;
    single += Clock::now() - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["table_ms"] = std::chrono::duration<double, std::milli>(table).count() / n;
  state.counters["one_write_ms"] = std::chrono::duration<double, std::milli>(single).count() / n;
  state.counters["growths"] = static_cast<double>(growths);
  state.counters["ratio"] =
      std::chrono::duration<double>(table) / std::chrono::duration<double>(single);
}
BENCHMARK(StoreTable_fill)->Unit(benchmark::kMillisecond)->Iterations(8);

// One step of the churn: allocate `n` elements, or free the live run at `victim` (modulo the
// live count).
struct Step {
  bool allocate = false;
  std::uint32_t n = 0;
  std::uint32_t victim = 0;
};

void RangeAllocator_churn(benchmark::State& state) {
  std::mt19937 random(7);
  // About 10,000 live runs of 1 to 256 elements to start from.
  RangeAllocator warm(1);
  std::vector<Allocation> warm_live;
  for (int i = 0; i < 10'000; ++i) warm_live.push_back(*warm.allocate(1 + random() % 256));
  std::vector<Step> steps(100'000);
  for (Step& step : steps) {
    step.allocate = random() % 2 == 0;
    step.n = 1 + random() % 256;
    step.victim = random();
  }
  // The first granules the allocator gives, for the map to insert in the same order.
  std::vector<std::uint32_t> keys;
  {
    RangeAllocator a = warm;
    std::vector<Allocation> live = warm_live;
    for (const Step& step : steps) {
      if (step.allocate) {
        live.push_back(*a.allocate(step.n));
        keys.push_back(live.back().first_granule);
      } else {
        const std::size_t i = step.victim % live.size();
        live[i] = live.back();
        live.pop_back();
      }
    }
  }

  Clock::duration allocator{}, map{};
  std::size_t runs = 0;
  for (auto _ : state) {
    RangeAllocator a = warm;
    std::vector<Allocation> live = warm_live;
    live.reserve(live.size() + steps.size());
    std::map<std::uint32_t, Allocation> m;
    std::vector<std::uint32_t> map_live;
    for (const Allocation& w : warm_live) {
      m.emplace(w.first_granule, w);
      map_live.push_back(w.first_granule);
    }
    map_live.reserve(map_live.size() + steps.size());

    const auto start = Clock::now();
    for (const Step& step : steps) {
      if (step.allocate) {
        live.push_back(*a.allocate(step.n));
      } else {
        const std::size_t i = step.victim % live.size();
        a.free(live[i]);
        live[i] = live.back();
        live.pop_back();
      }
    }
    const auto middle = Clock::now();
    std::size_t next_key = 0;
    for (const Step& step : steps) {
      if (step.allocate) {
        const std::uint32_t key = keys[next_key++];
        m.emplace(key, Allocation{.first_granule = key, .granules = step.n, .count = step.n});
        map_live.push_back(key);
      } else {
        const std::size_t i = step.victim % map_live.size();
        m.erase(map_live[i]);
        map_live[i] = map_live.back();
        map_live.pop_back();
      }
    }
    map += Clock::now() - middle;
    allocator += middle - start;
    runs = a.free_run_count();
    benchmark::DoNotOptimize(m.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["allocator_ms"] = std::chrono::duration<double, std::milli>(allocator).count() / n;
  state.counters["map_ms"] = std::chrono::duration<double, std::milli>(map).count() / n;
  state.counters["free_runs"] = static_cast<double>(runs);
  state.counters["ratio"] =
      std::chrono::duration<double>(allocator) / std::chrono::duration<double>(map);
}
BENCHMARK(RangeAllocator_churn)->Unit(benchmark::kMillisecond);

}  // namespace
