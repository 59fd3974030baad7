// Point lights, each case beside a baseline in the same loop so that the machine's load falls
// on both sides of its `ratio`:
// - PointLights_gather: gathering 1,500 window sources and 10 lamps (fade, candidates, the
//   stable sort, 16 ready slots' face matrices) beside a std::stable_sort of the same 1,510
//   (distance, index) pairs; ratio at most 4.
// - PointLights_collect: the shadow planning over 2,000 sources in reach with 16 held slots,
//   beside a std::stable_sort of 2,000 keys; ratio at most 3.
// - BinLights_gpu: the `clusters` program's binning of 1,024 lights on llvmpipe (GPU time from
//   timestamps) beside light_stats of the same lights on the CPU; ratio at most 1.0.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "render/lights/mulberry32.hpp"
#include "render/lights/point.hpp"
#include "render/pipelines.hpp"

namespace {

using namespace qm_render;
using namespace qm_render::lights::point;
using Clock = std::chrono::steady_clock;

using qm_render::bench::draw;

// Sources inside the window, scene positions within `spread` metres of the viewer.
std::vector<PointSource> window_sources(std::size_t count, float spread) {
  // The seed is fixed, so every run starts its draws from the same value.
  std::uint32_t seed = 42;
  std::vector<PointSource> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    PointSource& s = out[i];
    // Tiles fill rows of 128: for example, source 130 gets tile_x 2 and tile_z 1.
    s.light.tile_x = static_cast<std::int64_t>(i % 128);
    s.light.tile_z = static_cast<std::int64_t>(i / 128);
    s.light.plane = 1;
    s.light.position = {draw(seed, 6, 122), 1.5F, draw(seed, 6, 122)};  // no edge fade
    s.light.range = draw(seed, 2, 10);
    s.light.colour = {1, 0.8F, 0.6F};
    // The channel alternates 0 and 1 by the index's parity.
    s.light.channel = static_cast<std::uint8_t>(i % 2);
    // Within a sphere of `spread`, so that every source is in reach when asked.
    const float r = spread * std::cbrt(draw(seed, 0, 1));
    // z drawn evenly in −1..1 and phi drawn evenly in angle give an even direction on the sphere.
    // xy is the radius of the circle at height z, so the point has length r. The cube root of the
    // first draw spreads points evenly by volume rather than crowding the centre.
    const float z = draw(seed, -1, 1), phi = draw(seed, 0, 6.2831853F);
    const float xy = std::sqrt(1 - z * z);
    s.scene = {r * xy * std::cos(phi), r * z, r * xy * std::sin(phi)};
  }
  return out;
}

// Lamps stand in a row along x at 1 m spacing, all facing +z with the same cone, range and colour.
std::vector<LampLight> point_lamps(std::size_t count) {
  std::vector<LampLight> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = {.cone = {0.8F, 0.9F},
              .position = {static_cast<float>(i), 1, 3},
              .direction = {0, 0, 1},
              .range = 15,
              .colour = {2, 2, 2}};
  return out;
}

using qm_render::bench::seconds;

void PointLights_gather(benchmark::State& state) {
  // 1,500 sources plus the 10 lamps make the 1,510 entries the baseline sorts.
  const std::vector<PointSource> sources = window_sources(1500, 150);
  const std::vector<LampLight> lamp_list = point_lamps(10);
  // 16 ready slots held by the 16 nearest sources, as after a few frames of planning.
  PointShadowSettings settings;
  // The slots are made from the default settings. reach is raised only afterwards, to 1000, well
  // past the 150 m spread.
  std::vector<ShadowSlot> slots = empty_slots(settings);
  std::uint64_t redraws = 0;
  const std::vector<ChangeSphere> none;
  settings.reach = 1000;
  // Four untimed planning passes run before timing, with the viewer at the origin and no change
  // spheres or casters.
  for (int i = 0; i < 4; ++i)
    collect_lights({.mode = LightMode::Point,
                    .settings = settings,
                    .sources = sources,
                    .slots = slots,
                    .shadow_redraws = redraws},
                   {0, 0, 0}, {0, 0, 0}, std::span<const ChangeSphere>(none), {});
  // Reused across iterations; each gather writes into it.
  Gathered gathered;
  // Each key is the squared distance from the origin, the position the gather is given, paired
  // with its index. Indices up to 1,499 read sources; above that they read lamps, so i = 1503 uses
  // lamp 3.
  std::vector<std::pair<float, std::uint32_t>> pairs(1510), sorted;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const Vec3 p = i < 1500 ? sources[i].scene : lamp_list[i - 1500].position;
    pairs[i] = {p[0] * p[0] + p[1] * p[1] + p[2] * p[2], static_cast<std::uint32_t>(i)};
  }
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    gather_lights(LightMode::Point, sources, slots, lamp_list, {0, 0, 0}, gathered);
    benchmark::DoNotOptimize(gathered.lights.data());
    const auto middle = Clock::now();
    // Copying the unsorted pairs back every iteration gives each sort the same input; the copy
    // counts toward the baseline.
    sorted = pairs;
    std::stable_sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  // Checked once, on the last gather's output, after the loop, and it throws rather than marking
  // the case as skipped.
  if (gathered.faces.size() != 16 || gathered.lights.size() != 1024)
    throw std::runtime_error("the gathering did not keep 16 shadowed of 1,024 lights");
  const double n = static_cast<double>(state.iterations());
  state.counters["gather_us"] = seconds(subject) * 1e6 / n;
  state.counters["stable_sort_us"] = seconds(baseline) * 1e6 / n;
  // A ratio of totals: above 1 means the gather is slower than the sort.
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}
BENCHMARK(PointLights_gather)->Unit(benchmark::kMicrosecond);

void PointLights_collect(benchmark::State& state) {
  // 2,000 sources packed within 47 m.
  const std::vector<PointSource> sources = window_sources(2000, 47);
  PointShadowSettings settings;
  std::vector<ShadowSlot> slots = empty_slots(settings);
  std::uint64_t redraws = 0;
  const std::vector<ChangeSphere> none;
  const std::vector<Vec3> casters{{1, 0, 1}, {-3, 0, 2}, {10, 1, -4}, {20, 0, 20}};
  // One planning pass over the same inputs, with the viewer at the origin, a second point at (100,
  // 0, 100), no change spheres and four casters. It is used both for warm-up and inside the timed
  // loop.
  const auto plan = [&] {
    return collect_lights({.mode = LightMode::Point,
                           .settings = settings,
                           .sources = sources,
                           .slots = slots,
                           .shadow_redraws = redraws},
                          {0, 0, 0}, {100, 0, 100}, std::span<const ChangeSphere>(none), casters);
  };
  for (int i = 0; i < 4; ++i) plan();
  std::vector<float> keys(2000), sorted;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Vec3& p = sources[i].scene;
    // The keys are plain distances, where the gather's baseline sorted squared ones.
    keys[i] = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  }
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    // The subject's time includes building and returning the whole plan.
    ShadowPlan p = plan();
    benchmark::DoNotOptimize(p.refreshes.data());
    const auto middle = Clock::now();
    sorted = keys;
    std::stable_sort(sorted.begin(), sorted.end());
    benchmark::DoNotOptimize(sorted.data());
    subject += middle - start;
    baseline += Clock::now() - middle;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["collect_us"] = seconds(subject) * 1e6 / n;
  state.counters["stable_sort_us"] = seconds(baseline) * 1e6 / n;
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}
BENCHMARK(PointLights_collect)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------------------------

PassView bench_view() {
  // tan of 20°, half of a 40° vertical field; the horizontal half-width is scaled by 16/9.
  const float tan_h = std::tan(20.0F * 3.14159265F / 180.0F);
  return {.eye = {0, 2, 0},
          .right = {1, 0, 0},
          .up = {0, 1, 0},
          .forward = {0, 0, -1},
          .tan_half_width = tan_h * 16.0F / 9.0F,
          .tan_half_height = tan_h,
          .near = 0.1F};
}

// 1,024 lights through the view's first 80 m, half of them spots.
std::vector<GpuPointLight> view_lights(const PassView& view) {
  std::uint32_t seed = 7;
  std::vector<GpuPointLight> out(kMaxLights);
  for (GpuPointLight& l : out) {
    // Lights lie 1 to 80 m ahead along −z, the view's forward direction.
    const float depth = draw(seed, 1, 80);
    // The offsets scale with depth times the half-tangent, so a draw of ±1 lands on the frustum
    // edge and ±1.2 falls 20% outside it. For example, at depth 10 a draw of 1.2 gives x ≈ 1.2 ×
    // 10 × 0.647 ≈ 7.76.
    l.position = {draw(seed, -1.2F, 1.2F) * depth * view.tan_half_width,
                  view.eye[1] + draw(seed, -1.2F, 1.2F) * depth * view.tan_half_height, -depth};
    l.range = draw(seed, 1, 8);
    l.colour = {1, 1, 1};
    // About half become spots pointing down with the same cone; the rest keep the default
    // direction and cone.
    if (draw(seed, 0, 1) < 0.5F) {
      l.direction = {0, -1, 0};
      l.cone = {0.6F, 0.8F};
    }
  }
  return out;
}

void BinLights_gpu(benchmark::State& state) {
  using namespace qm_gpu;
  Device& device = qm_render::bench::device();
  Queue queue = device.queue();
  const PassView view = bench_view();
  const std::vector<GpuPointLight> lights = view_lights(view);
  const ClusterUniform uniform = cluster_uniform(view, kMaxLights);

  // Uniform, read-only light storage and writable cluster storage at 0, 1 and 2, all compute.
  const BindGroupLayout layout = device.create_bind_group_layout(
      {.label = "light clusters",
       .entries = {
           {0, ShaderStage::Compute, BufferBindingLayout{.type = BufferBindingType::Uniform}},
           {1, ShaderStage::Compute,
            BufferBindingLayout{.type = BufferBindingType::ReadOnlyStorage}},
           {2, ShaderStage::Compute, BufferBindingLayout{.type = BufferBindingType::Storage}}}});
  // Built without the tables argument the other builds pass.
  auto pipeline = pipelines::clusters(device, "clusters", layout);
  if (!pipeline) throw std::runtime_error(pipeline.error().fmt());
  const auto buffer = [&](const char* label, std::uint64_t size, BufferUsages usage) {
    return device.create_buffer({.label = label, .size = size, .usage = usage});
  };
  Buffer ubo =
      buffer("light clusters", sizeof uniform, BufferUsage::Uniform | BufferUsage::CopyDst);
  Buffer lights_buffer =
      buffer("point lights", 64 * kMaxLights, BufferUsage::Storage | BufferUsage::CopyDst);
  // The froxel count is widened to 64 bits before multiplying by the words per froxel and 4 bytes
  // per word.
  Buffer clusters = buffer("light clusters", std::uint64_t{kFroxels} * kFroxelWords * 4,
                           BufferUsage::Storage | BufferUsage::CopyDst);
  queue.write_buffer(ubo, 0, std::as_bytes(std::span(&uniform, 1)));
  queue.write_buffer(lights_buffer, 0, std::as_bytes(std::span(lights)));
  const BindGroup group = device.create_bind_group({.layout = layout,
                                                    .entries = {{0, BufferBinding{ubo}},
                                                                {1, BufferBinding{lights_buffer}},
                                                                {2, BufferBinding{clusters}}}});
  // Two queries, for the timed pass's beginning and end.
  const QuerySet set = device.create_query_set({.label = "bin lights", .count = 2});
  const auto record = [&](CommandEncoder& encoder, bool timed) {
    ComputePassDescriptor d{.label = "light cull"};
    if (timed)
      d.timestamp_writes = PassTimestampWrites{
          .query_set = set, .beginning_of_pass_write_index = 0, .end_of_pass_write_index = 1};
    ComputePassEncoder pass = encoder.begin_compute_pass(d);
    pass.set_pipeline(*pipeline);
    pass.set_bind_group(0, group);
    // Integer division: kFroxels / 64 workgroups.
    pass.dispatch_workgroups(kFroxels / 64);
    pass.end();
  };

  double gpu_ns = 0, cpu_ns = 0;
  LightStats stats;
  for (auto _ : state) {
    CommandEncoder encoder = device.create_command_encoder();
    record(encoder, false);  // the first pass after a submission runs slower on llvmpipe
    record(encoder, true);
    // Only the second, timed pass wrote timestamps; its first span is added to the GPU total.
    gpu_ns += qm_render::bench::timestamp_spans_ns(device, encoder, set, 2).at(0);
    const auto start = Clock::now();
    // Only the light_stats call is inside the CPU span.
    stats = light_stats(view, lights);
    benchmark::DoNotOptimize(stats);
    cpu_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gpu_us"] = gpu_ns / n / 1e3;
  state.counters["light_stats_us"] = cpu_ns / n / 1e3;
  // Taken from the last iteration's stats.
  state.counters["froxel_lights_mean"] = stats.froxel_lights_mean;
  state.counters["ratio"] = gpu_ns / cpu_ns;
}
BENCHMARK(BinLights_gpu)->Unit(benchmark::kMillisecond);

}  // namespace
