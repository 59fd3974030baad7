// Crowd building costs, with their goals:
// - CrowdLooks: the CPU half of a 200-character crowd on the fixture catalogue (looks
//   generated and resolved, twins, positions and start motions), beside look::read of the same
//   200 accepted looks alone. Ratio at most 2 (Release).
// - CrowdBuild: the whole crowd::build of 200 characters over the character fixture folder on
//   llvmpipe, merges included, on a two-thread pool. Reported, no goal.
// The ratio case alternates subject and baseline in one loop, so that a change in the machine's
// load falls on both sides of the ratio.
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "bench/render/bench_device.hpp"
#include "engine/threads.hpp"
#include "render/characters/crowd.hpp"
#include "render/characters/crowd_cpu.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

using namespace qm_render::characters;
using CrowdClock = std::chrono::steady_clock;

constexpr std::uint32_t kCrowdCharacters = 200;

double crowd_seconds(CrowdClock::duration d) { return std::chrono::duration<double>(d).count(); }

struct CrowdInputs {
  qm_assets::CookedContainer container;
  std::optional<qm_assets::CharacterAsset> set{};
  look::Wardrobe wardrobe{};
};

const CrowdInputs& crowd_inputs() {
  static const std::unique_ptr<CrowdInputs> inputs = [] {
    auto made = std::make_unique<CrowdInputs>(CrowdInputs{
        .container =
            qm_cooked::parse(qm_cooked::character_file(qm_cooked::dressable_character()))});
    auto set = qm_assets::CharacterAsset::parse(made->container);
    if (!set) throw std::runtime_error(set.error().to_string());
    made->set = *set;
    auto catalogue_container =
        qm_cooked::parse(qm_cooked::catalogue_file(qm_cooked::dressable_catalogue()));
    auto catalogue = qm_assets::CatalogueAsset::parse(catalogue_container);
    if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
    made->wardrobe = look::id_maps(*catalogue);
    return made;
  }();
  return *inputs;
}

void CrowdLooks(benchmark::State& state) {
  const CrowdInputs& in = crowd_inputs();
  const std::vector<crowd::CrowdEntry> accepted = crowd::generate_looks(
      crowd::option_lists(*in.set, in.wardrobe), in.wardrobe, kCrowdCharacters);
  if (accepted.size() != kCrowdCharacters) {
    state.SkipWithError("the fixture catalogue gave too few looks");
    return;
  }
  CrowdClock::duration crowd{};
  CrowdClock::duration reads{};
  CrowdClock::duration options_time{};
  CrowdClock::duration looks_time{};
  for (auto _ : state) {
    const auto start = CrowdClock::now();
    // The option lists are built once per crowd, so they are part of its cost.
    const crowd::OptionLists options = crowd::option_lists(*in.set, in.wardrobe);
    const auto t1 = CrowdClock::now();
    std::vector<crowd::CrowdEntry> entries =
        crowd::generate_looks(options, in.wardrobe, kCrowdCharacters);
    const auto t2 = CrowdClock::now();
    options_time += t1 - start;
    looks_time += t2 - t1;
    crowd::twins(entries);
    const std::vector<crowd::Spot> spots = crowd::positions(entries);
    const std::vector<crowd::StartMotion> motions = crowd::start_motions(entries.size());
    benchmark::DoNotOptimize(spots.data());
    benchmark::DoNotOptimize(motions.data());
    const auto middle = CrowdClock::now();
    for (const crowd::CrowdEntry& entry : accepted) {
      auto outfit = look::read(in.wardrobe, entry.look, entry.equipment);
      benchmark::DoNotOptimize(outfit);
    }
    crowd += middle - start;
    reads += CrowdClock::now() - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["crowd_us"] = crowd_seconds(crowd) * 1e6 / n;
  state.counters["reads_us"] = crowd_seconds(reads) * 1e6 / n;
  state.counters["ratio"] = crowd_seconds(crowd) / crowd_seconds(reads);
  state.counters["options_us"] = crowd_seconds(options_time) * 1e6 / n;
  state.counters["looks_us"] = crowd_seconds(looks_time) * 1e6 / n;
}
BENCHMARK(CrowdLooks)->Unit(benchmark::kMicrosecond);

void CrowdBuild(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qm-crowd-bench-{}", ::getpid());
  std::filesystem::remove_all(dir);
  qm_cooked::write_cooked_folder(
      dir, qm_cooked::character_folder(qm_cooked::character_folder_contents()));
  auto pool = qm_engine::JobPool::build(2);
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  qm_render::SceneSettings settings;
  settings.render_height = 720;
  std::uint32_t characters = 0;
  for (auto _ : state) {
    auto built = crowd::build(device, queue, dir, qm_cooked::kFlatRegion, kCrowdCharacters,
                              settings, "vulkan", std::nullopt, *pool);
    if (!built) {
      state.SkipWithError(built.error().to_string().c_str());
      break;
    }
    characters = built->characters->character_report().characters;
  }
  state.counters["characters"] = characters;
  std::filesystem::remove_all(dir);
}
BENCHMARK(CrowdBuild)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
