// The point-shadow faces are made on the CPU every frame a light's shadow is redrawn:
// - PointFaces_lists: the face sets and cull::cpu_lists of 16 shadowed lights over a draw list
//   of 5,000 candidates (about 30 near each light), beside cull::cpu_args of one camera view
//   over the same list. Ratio at most 4.
// - PointFaces_sets: the face sets alone (matrices and cull parameters of 16 lights), beside
//   96 calls of CullParams::for_camera with the matrices made beforehand. Ratio at most 2.
// Each case alternates subject and baseline in one loop, so that a change in the machine's
// load falls on both sides of the ratio.
#include <chrono>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/render/cpu_bench.hpp"
#include "render/lights/point_faces_cpu.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/tests/cull_world.hpp"
#include "render/scene/tests/memory_stores.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm_render;
using namespace qm_render::lights;
using qm_render::testing::CullWorld;
using qm_render::testing::MemoryStores;

using qm_render::bench::ms;

constexpr std::uint32_t kFaceLights = 16;
constexpr std::uint32_t kNear = 30;  // candidates round each light
constexpr std::uint32_t kCandidates = 5000;

// 5,000 shadow-casting boxes over a field 400 m wide, 30 of them within 6 m of each of 16
// lights of range 8, and a camera over the field.
struct LightField {
  MemoryStores stores;
  CullWorld world;
  std::vector<point::SlotRedraw> lights;
  CullParams camera;

  LightField() {
    std::mt19937 random(23);
    const auto uniform = [&](float a, float b) {
      return std::uniform_real_distribution<float>(a, b)(random);
    };
    std::vector<std::uint32_t> meshes;
    for (std::uint32_t m = 0; m < 8; ++m)
      meshes.push_back(
          world.add_mesh(stores, 1, {0, 0.02f, 0.08f}, {{36}, {12}, {6}}, uniform(0.3f, 1.5f)));
    const std::uint32_t base = world.add_materials(stores, {GpuMaterial{}});
    std::vector<GpuInstance> records;
    const auto box = [&](const math::Vec3& at) {
      records.push_back(qm_render::testing::placed(meshes[records.size() % meshes.size()], base, at,
                                                   instance_flags::CASTS_SHADOW));
    };
    for (std::uint32_t l = 0; l < kFaceLights; ++l) {
      const math::Vec3 at{uniform(-150, 150), 4, uniform(-150, 150)};
      lights.push_back({.slot = l, .position = at, .range = 8});
      for (std::uint32_t i = 0; i < kNear; ++i)
        box({at[0] + uniform(-4, 4), uniform(0, 2), at[2] + uniform(-4, 4)});
    }
    while (records.size() < kCandidates) box({uniform(-200, 200), 0, uniform(-200, 200)});
    world.instances.insert(records);
    world.refresh();
    camera = CullParams::for_camera(qm_render::testing::camera_at({0, 40, 260}, {0, 0, 0}), 1.5f,
                                    world.list);
    if (world.list.candidates().size() != kCandidates)
      throw std::runtime_error(
          fmt::format("{} candidates, not 5,000", world.list.candidates().size()));
  }
};

const LightField& light_field() {
  static const LightField* f = new LightField();
  return *f;
}

void PointFaces_lists(benchmark::State& state) {
  const LightField& f = light_field();
  const point::FaceCasters casters{.list = f.world.list,
                                   .instances = f.world.instances.records(),
                                   .origins = f.world.origins,
                                   .geometry = f.world.geometry};
  point::ShadowPlan plan;
  plan.static_redraws = f.lights;
  Clock::duration subject{}, baseline{};
  std::size_t draws = 0;
  std::uint32_t visible = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const point::FaceLists lists = point::face_lists(plan, 256, 1.5f, casters);
    const auto middle = Clock::now();
    const auto view = scene::cull::cpu_args(f.camera, f.world.list, f.world.instances.records(),
                                            f.world.origins, f.world.geometry);
    baseline += Clock::now() - middle;
    subject += middle - start;
    draws = lists.draws.size();
    visible = view.counts[COUNT_VISIBLE];
    benchmark::DoNotOptimize(lists);
  }
  if (draws < kFaceLights * kNear) state.SkipWithError("the lights see fewer casters than placed");
  const double n = static_cast<double>(state.iterations());
  state.counters["face_lists_ms"] = ms(subject) / n;
  state.counters["cpu_args_ms"] = ms(baseline) / n;
  state.counters["face_draws"] = static_cast<double>(draws);
  state.counters["visible"] = visible;
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(PointFaces_lists)->Unit(benchmark::kMillisecond)->Iterations(200);

void PointFaces_sets(benchmark::State& state) {
  const LightField& f = light_field();
  std::vector<CullCamera> cameras;
  for (const point::SlotRedraw& light : f.lights) {
    const auto matrices = point::face_matrices(point::kFaceTable, light.position,
                                               point::face_projection(light.range));
    for (const math::Mat4& m : matrices)
      cameras.push_back({.view_proj = m,
                         .focus = {},
                         .eye = light.position,
                         .fov_y = point::kFaceFieldOfView,
                         .height = 256,
                         .near = point::kFaceNear});
  }
  Clock::duration subject{}, baseline{};
  std::vector<CullParams> params(cameras.size());
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::vector<point::FaceSet> sets = point::face_sets(f.lights, 256, 1.5f, f.world.list);
    const auto middle = Clock::now();
    for (std::size_t i = 0; i < cameras.size(); ++i)
      params[i] = CullParams::for_camera(cameras[i], 1.5f, f.world.list);
    benchmark::DoNotOptimize(params.data());
    baseline += Clock::now() - middle;
    subject += middle - start;
    benchmark::DoNotOptimize(sets.data());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["face_sets_us"] = ms(subject) * 1000 / n;
  state.counters["for_camera_us"] = ms(baseline) * 1000 / n;
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(PointFaces_sets)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
