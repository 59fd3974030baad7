// The scene's passes and a region's load into the scene:
// - ScenePasses_draw_characters: the CPU time of GpuScene::draw_characters recording the lit
//   batches of 10,000 instances of four meshes (two submeshes, four levels each) in the
//   indirect-count road (one draw call per batch), beside the same scene on a device without
//   first-instance indirect draws, whose direct road draws each args record of the camera's CPU
//   cull. Only the recording is timed. Ratio at most 0.05.
// - RegionScene_fill: RegionScene::fill of a large chunk (50 pieces, 20,000 instances) into a
//   fresh scene, its uploads flushed and waited for, beside parsing the same containers alone
//   (the manifest, the region container and its chunk, and the 50 pieces). Ratio at most 3.
//   `wait_ms` is the share of `fill_ms` spent after the fill, waiting for the uploads.
// The fresh scene is made between rounds, outside the timing: its pipelines take seconds to
// compile on the software device and are not part of what a region's load adds.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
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

// A folder holding one region of 50 grid pieces and 20,000 instances of them, removed with
// its holder so that runs leave nothing in the temporary folder.
struct LargeRegionDir {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("qm_bench_region_scene_{}", ::getpid());

  LargeRegionDir() {
    std::filesystem::remove_all(dir);
    qm_cooked::CookedFolder folder;
    folder.revision = "r1";
    folder.assets.push_back(
        {.name = std::string(kRegion),
         .kind = "region",
         .bytes = qm_cooked::region_file(qm_cooked::sample_region(32, 1),
                                         qm_cooked::large_chunk(32, 50, 16, 20000))});
    (void)qm_cooked::write_cooked_folder(dir, folder);
  }
  ~LargeRegionDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  LargeRegionDir(const LargeRegionDir&) = delete;
  LargeRegionDir& operator=(const LargeRegionDir&) = delete;
};

// The software adapter without first-instance indirect draws: scenes on it take the direct road.
qm_gpu::Device& direct_device() {
  static qm_gpu::Device* d = [] {
    static qm_gpu::Instance instance;
    auto made = qm_gpu::Instance::create({});
    if (!made) throw std::runtime_error(made.error().to_string());
    instance = *made;
    auto adapter = instance.request_adapter();
    if (!adapter) throw std::runtime_error(adapter.error().to_string());
    auto device = adapter->request_device({.required_features = adapter->features().without(
                                               {qm_gpu::Feature::IndirectFirstInstance})});
    if (!device) throw std::runtime_error(device.error().to_string());
    return new qm_gpu::Device(*device);
  }();
  return *d;
}

constexpr std::uint32_t kCrowdInstances = 10'000;
const qm_render::testing::FixtureView kCrowdView{
    .eye = {0.0f, 1.5f, 0.0f}, .target = {0.0f, 1.0f, -10.0f}, .width = 64, .height = 64};

// A scene of four meshes with 2,500 instances each, spread over the view from 2 to 200 m
// ahead so that every level is picked, with its lists prepared for `kCrowdView`.
std::unique_ptr<GpuScene> crowd_scene(qm_gpu::Device& device) {
  qm_gpu::Queue queue = device.queue();
  auto made = GpuScene::create(device, queue, qm_render::testing::fixture_settings(), "vulkan",
                               qm_render::testing::fixture_tables());
  if (!made) throw std::runtime_error(made.error().to_string());
  GpuScene& scene = **made;
  constexpr std::uint32_t kMeshes = 4, kRows = 100;
  for (std::uint32_t m = 0; m < kMeshes; ++m) {
    std::vector<scene::Rows> rows;
    for (std::uint32_t i = m; i < kCrowdInstances; i += kMeshes) {
      const float d = 2.0f + 198.0f * static_cast<float>(i / kRows) / kRows;
      const float x = (static_cast<float>(i % kRows) / kRows - 0.5f) * 0.6f * d;
      rows.push_back(
          qm_render::testing::box_rows({x, 0.5f, -d}, 0.3f + 0.1f * static_cast<float>(m)));
    }
    const qm_assets::MeshData mesh = qm_cooked::box_mesh({.submeshes = 2, .levels = 4});
    qm_render::testing::add_mesh_instances(scene, mesh, fmt::format("mesh:crowd-{}", m), rows,
                                           instance_flags::CASTS_SHADOW);
  }
  (void)qm_render::testing::prepare_frame(scene, kCrowdView);
  device.poll(qm_gpu::PollType::Wait);
  return std::move(*made);
}

void ScenePasses_draw_characters(benchmark::State& state) {
  qm_gpu::Device& counted_device = bench::device();
  qm_gpu::Device& direct = direct_device();
  const std::unique_ptr<GpuScene> counted = crowd_scene(counted_device);
  const std::unique_ptr<GpuScene> drawn = crowd_scene(direct);
  if (counted->submission() != scene::SubmissionMode::IndirectCount ||
      drawn->submission() != scene::SubmissionMode::Direct) {
    state.SkipWithError("the two devices do not give the indirect-count and direct roads");
    return;
  }
  const auto targets_of = [](qm_gpu::Device& device, const GpuScene& s) {
    return qm_render::testing::make_targets(device, kCrowdView.width, kCrowdView.height, 1,
                                            s.motion());
  };
  const qm_render::testing::FixtureTargets counted_targets = targets_of(counted_device, *counted);
  const qm_render::testing::FixtureTargets direct_targets = targets_of(direct, *drawn);

  // Records the lit range `kCalls` times in one pass; only the recording calls are timed.
  constexpr int kCalls = 16;
  std::uint32_t calls_counted = 0, calls_direct = 0;
  const auto record = [&](qm_gpu::Device& device, GpuScene& s,
                          const qm_render::testing::FixtureTargets& targets, Clock::duration& spent,
                          std::uint32_t& calls) {
    qm_gpu::CommandEncoder encoder = device.create_command_encoder({});
    std::vector<std::optional<qm_gpu::RenderPassColorAttachment>> colours{
        qm_gpu::RenderPassColorAttachment{.view = targets.colour.view}};
    if (s.motion())
      colours.push_back(qm_gpu::RenderPassColorAttachment{.view = targets.motion.view});
    qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
        {.label = "characters",
         .color_attachments = colours,
         .depth_stencil_attachment = qm_gpu::RenderPassDepthStencilAttachment{
             .view = targets.depth.view, .depth_clear_value = 0.0f}});
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCalls; ++i)
      calls = s.draw_characters(pass, s.pipelines().world, 0, s.batch_total());
    spent += Clock::now() - start;
    pass.end();
    (void)encoder.finish();  // recorded only, never submitted
  };

  Clock::duration indirect_count{}, direct_road{};
  // Rounds are counted here: `state.iterations()` stays 0 inside the loop.
  std::uint64_t round = 0;
  for (auto _ : state) {
    bench::take_turns(
        round++,
        [&] { record(counted_device, *counted, counted_targets, indirect_count, calls_counted); },
        [&] { record(direct, *drawn, direct_targets, direct_road, calls_direct); });
  }
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["instances"] = static_cast<double>(counted->instances().records().size());
  state.counters["draws_indirect_count"] = calls_counted;
  state.counters["draws_direct"] = calls_direct;
  state.counters["indirect_count_us"] =
      std::chrono::duration<double, std::micro>(indirect_count).count() / n;
  state.counters["direct_us"] = std::chrono::duration<double, std::micro>(direct_road).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(indirect_count) / std::chrono::duration<double>(direct_road);
}
BENCHMARK(ScenePasses_draw_characters)->Unit(benchmark::kMicrosecond);

void RegionScene_fill(benchmark::State& state) {
  qm_gpu::Device& device = bench::device();
  qm_gpu::Queue queue = device.queue();
  const LargeRegionDir folder;
  const std::filesystem::path& dir = folder.dir;
  SceneSettings settings = qm_render::testing::fixture_settings();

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

  // `waited` is the part of `fill` spent flushing the uploads and waiting for the device.
  Clock::duration fill{}, waited{}, parsing{};
  std::uint64_t instances = 0;
  // The rounds are counted here: `state.iterations()` stays 0 inside the loop, which would
  // put the load first in every round and hand the parse the memory the load just freed.
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto made = GpuScene::create(device, queue, settings, "vulkan");
    if (!made) throw std::runtime_error(made.error().to_string());
    // The scene's build leaves the region's files untouched for seconds, long enough for this
    // machine's memory reclaim to page their cache out: whichever side went first then read
    // them from the disk, 2 to 15 ms more. One read here brings them back for both sides.
    parse();
    state.ResumeTiming();

    const auto loading = [&] {
      const Clock::time_point start = Clock::now();
      auto source = scene::RegionScene::read(dir, kRegion);
      if (!source) throw std::runtime_error(source.error().to_string());
      auto view = scene::RegionScene::fill(**made, dir, kRegion, **source, start);
      if (!view) throw std::runtime_error(view.error().to_string());
      const Clock::time_point filled = Clock::now();
      (*made)->stores().flush();
      device.poll(qm_gpu::PollType::Wait);
      const Clock::time_point end = Clock::now();
      fill += end - start;
      waited += end - filled;
    };
    const auto parsing_alone = [&] {
      const Clock::time_point start = Clock::now();
      parse();
      parsing += Clock::now() - start;
    };
    bench::take_turns(round++, loading, parsing_alone);
    instances = (*made)->instances().records().size();

    state.PauseTiming();
    made->reset();
    device.poll(qm_gpu::PollType::Wait);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["instances"] = static_cast<double>(instances);
  state.counters["fill_ms"] = std::chrono::duration<double, std::milli>(fill).count() / n;
  state.counters["wait_ms"] = std::chrono::duration<double, std::milli>(waited).count() / n;
  state.counters["parse_ms"] = std::chrono::duration<double, std::milli>(parsing).count() / n;
  state.counters["ratio"] =
      std::chrono::duration<double>(fill) / std::chrono::duration<double>(parsing);
}
BENCHMARK(RegionScene_fill)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace
