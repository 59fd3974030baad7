// LineupCreate: what a line-up adds to building the renderer. `Renderer::create` for a Lineup
// scene of 64 cells of distinct looks on the character fixture folder's sloped region (the
// looks read, the cells placed on the ground, every merge drained before the first frame),
// against `Renderer::create` of the same region as a Region scene. Both build on llvmpipe with
// the same settings, window and job pool; the loop alternates the two, so that a change in the
// machine's load falls on both sides of the ratio. Goal: ratio at most 1.5 (Release).
//
// The window (Xvfb, DISPLAY must be set) and the GPU instance are made once; each renderer's
// setup (surface and configuration) is made untimed, and so is dropping it.

#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/render/bench_window.hpp"
#include "engine/threads.hpp"
#include "render/characters/crowd_cpu.hpp"
#include "render/characters/system.hpp"
#include "render/renderer.hpp"
#include "render/tests/renderer_harness.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qm_render;
using LineupBenchClock = std::chrono::steady_clock;

constexpr std::uint32_t kLineupCells = 64;
constexpr std::uint32_t kLineupSide = 64;

// The cells of the line-up, of looks drawn from the character folder's own body set and
// catalogue.
std::vector<capture::LineupCell> lineup_bench_cells(
    const qm_cooked::CharacterFolderContents& contents) {
  std::vector<capture::LineupCell> cells;
  const qm_assets::CookedContainer body =
      qm_cooked::parse(qm_cooked::character_file(*contents.body));
  auto set = qm_assets::CharacterAsset::parse(body);
  if (!set) throw std::runtime_error(set.error().to_string());
  const qm_assets::CookedContainer catalogue_container = qm_cooked::parse(*contents.catalogue);
  auto catalogue = qm_assets::CatalogueAsset::parse(catalogue_container);
  if (!catalogue) throw std::runtime_error(catalogue.error().to_string());
  const characters::look::Wardrobe wardrobe = characters::look::id_maps(*catalogue);
  // The crowd's generator gives distinct looks that read; each takes a cell of an 8 x 8
  // grid two metres apart over the 16 x 16 slope.
  const std::vector<characters::crowd::CrowdEntry> looks = characters::crowd::generate_looks(
      characters::crowd::option_lists(*set, wardrobe), wardrobe, kLineupCells);
  if (looks.size() != kLineupCells) throw std::runtime_error("too few distinct looks");
  for (std::uint32_t i = 0; i < kLineupCells; ++i) {
    capture::LineupCell cell;
    cell.worn.look = looks[i].look;
    for (const qm_assets::CataloguePair& pair : looks[i].equipment) {
      cell.worn.equipment.emplace_back(pair.first, pair.second);
    }
    cell.at = {1.0f + 2.0f * static_cast<float>(i % 8), 1.0f + 2.0f * static_cast<float>(i / 8)};
    cell.pose = i % 3 == 0 ? capture::ScriptPose::Walk : capture::ScriptPose::Idle;
    cell.seconds = 0.1f * static_cast<float>(i % 7);
    cells.push_back(std::move(cell));
  }
  return cells;
}

RenderConfig lineup_bench_config(SceneChoice scene, const fs::path& cooked) {
  RenderConfig config;
  config.scene = std::move(scene);
  config.cooked_dir = cooked;
  config.show_overlay = false;
  return config;
}

// A renderer of `config`; `took` is the time `Renderer::create` took.
std::unique_ptr<Renderer> lineup_bench_renderer(const RenderConfig& config,
                                                const std::shared_ptr<qm_engine::JobPool>& pool,
                                                LineupBenchClock::duration& took) {
  auto& s = qm_render::bench::bench_window<kLineupSide>();
  auto setup = qm_render::testing::make_setup(s.instance, s.window, config);
  if (!setup) throw std::runtime_error(setup.error());
  qm_engine::RenderContext start = qm_render::testing::start_for(kLineupSide, kLineupSide);
  start.jobs = pool;
  const auto begin = LineupBenchClock::now();
  auto renderer = Renderer::create(*setup, std::move(start));
  took = LineupBenchClock::now() - begin;
  if (!renderer) throw std::runtime_error(renderer.error().to_string());
  return std::move(*renderer);
}

// One timed `Renderer::create`; the renderer is dropped untimed.
LineupBenchClock::duration timed_create(const RenderConfig& config,
                                        const std::shared_ptr<qm_engine::JobPool>& pool) {
  LineupBenchClock::duration took{};
  auto renderer = lineup_bench_renderer(config, pool, took);
  renderer.reset();
  return took;
}

// The line-up's characters as its renderer holds them once built: all placed, no merge left.
characters::CharacterReport lineup_bench_report(const RenderConfig& config,
                                                const std::shared_ptr<qm_engine::JobPool>& pool) {
  LineupBenchClock::duration took{};
  auto renderer = lineup_bench_renderer(config, pool, took);
  const auto* loaded = std::get_if<LoadedContent>(&renderer->content());
  const auto* system =
      loaded == nullptr
          ? nullptr
          : dynamic_cast<const characters::CharacterSystem*>(loaded->characters.get());
  if (system == nullptr) throw std::runtime_error("the line-up has no character system");
  return system->character_report();
}

void LineupCreate(benchmark::State& state) {
  qm_render::testing::LogLines quiet("error");
  const fs::path dir = fs::temp_directory_path() / fmt::format("qm-lineup-bench-{}", ::getpid());
  fs::remove_all(dir);
  const qm_cooked::CharacterFolderContents contents = qm_cooked::character_folder_contents();
  qm_cooked::write_cooked_folder(dir, qm_cooked::character_folder(contents));
  const RenderConfig lineup =
      lineup_bench_config(choice::Lineup{.asset = std::string(qm_cooked::kSlopeRegion),
                                         .cells = lineup_bench_cells(contents)},
                          dir);
  const RenderConfig region =
      lineup_bench_config(choice::Region{.asset = std::string(qm_cooked::kSlopeRegion)}, dir);
  auto pool = qm_engine::JobPool::build(2);
  if (!pool) {
    state.SkipWithError(pool.error().c_str());
    return;
  }
  // Past the first pipelines and shader compilations of either side; the line-up is checked
  // to stand every cell's character, dressed.
  const characters::CharacterReport report = lineup_bench_report(lineup, *pool);
  if (report.characters != kLineupCells || report.looks != kLineupCells ||
      report.merges_pending != 0) {
    state.SkipWithError(fmt::format("the line-up holds {} characters of {} looks, {} merges left",
                                    report.characters, report.looks, report.merges_pending)
                            .c_str());
    return;
  }
  timed_create(region, *pool);
  LineupBenchClock::duration lineup_time{}, region_time{};
  for (auto _ : state) {
    lineup_time += timed_create(lineup, *pool);
    region_time += timed_create(region, *pool);
  }
  const auto ms = [&](LineupBenchClock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["lineup_ms"] = ms(lineup_time);
  state.counters["region_ms"] = ms(region_time);
  state.counters["ratio"] = ms(lineup_time) / ms(region_time);
  state.counters["cells"] = kLineupCells;
  fs::remove_all(dir);
}
BENCHMARK(LineupCreate)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
