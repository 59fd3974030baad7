// The cull and the skinning run every frame:
// - CullCpu_args: cull::cpu_args over 100,000 candidates (20,000 instances of meshes with five
//   submeshes and three levels) for a camera over the field, beside the six-plane sphere test
//   alone over the same candidates. Ratio at most 3.
// - CullGpu_view: the GPU cull of the same view on the software device (record, submit, wait),
//   beside cull::cpu_args. Ratio at most 3.
// - Skinning_dispatch: 64 characters of 4,000 vertices skinned on the software device
//   (dispatch, submit, wait), beside the tests' CPU skinning of the same vertices. Ratio at
//   most 2.
// Each case alternates subject and baseline in one loop, so that a change in the machine's
// load falls on both sides of the ratio.
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "render/scene/cull.hpp"
#include "render/scene/cull_cpu.hpp"
#include "render/scene/skinning.hpp"
#include "render/scene/stores.hpp"
#include "render/scene/tests/cull_world.hpp"
#include "render/scene/tests/skin_reference.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace qm_render;
using namespace qm_render::scene;
using qm_render::testing::CullWorld;

using qm_render::bench::ms;

// Each GPU timing below calls this right after `submit`, so the measured span ends only once this
// poll with `PollType::Wait` returns.
void wait(qm_gpu::Device& device) { device.poll(qm_gpu::PollType::Wait); }

// Turns a failed result into an exception carrying its error text, so a setup step that fails
// stops the benchmark instead of letting it time a half-built scene.
template <class T>
void check_ok(const T& result) {
  if (!result) throw std::runtime_error(result.error().to_string());
}

// 20,000 instances of 20 meshes (five submeshes, three levels) over a field 400 m wide, in the
// device's stores, and a camera over its edge. Submesh s of an instance uses material
// material_base + s.
struct Field {
  Stores stores;
  CullWorld world;
  CullParams camera;

  // Setup runs in a fixed order: meshes, materials, instance records, motion upload,
  // `world.refresh()`, the list upload, the origins store, then `flush`. Only after that is the
  // camera built, from the refreshed list.
  Field(qm_gpu::Device& device, qm_gpu::Queue queue) : stores(device, std::move(queue)) {
    // The fixed seed makes every run build the same field, so candidate and visible counts can be
    // compared across runs.
    std::mt19937 random(11);
    const auto uniform = [&](float a, float b) {
      return std::uniform_real_distribution<float>(a, b)(random);
    };
    std::vector<std::uint32_t> meshes;
    // Twenty meshes with five submeshes each and three levels (36, 12 and 6 indices per submesh,
    // at 0, 0.02 and 0.08). The last argument is drawn from [0.5, 2).
    for (std::uint32_t m = 0; m < 20; ++m)
      meshes.push_back(world.add_mesh(stores, 5, {0, 0.02f, 0.08f},
                                      {{36, 36, 36, 36, 36}, {12, 12, 12, 12, 12}, {6, 6, 6, 6, 6}},
                                      uniform(0.5f, 2.0f)));
    GpuMaterial sided, cutout;
    sided.flags = MATERIAL_DOUBLE_SIDED;
    cutout.alpha_mode = 1;
    // There are seven materials because `material_base` is `base + i % 3` and submesh s adds s.
    // For example, i % 3 = 2 with s = 4 gives base + 6, the last cutout entry.
    const std::uint32_t base = world.add_materials(
        stores, {GpuMaterial{}, sided, cutout, GpuMaterial{}, sided, GpuMaterial{}, cutout});
    std::vector<GpuInstance> records;
    for (std::uint32_t i = 0; i < 20'000; ++i) {
      // Each instance is turned by a random angle about the vertical axis and scaled uniformly.
      // Its x and z offsets are drawn from [-200, 200), which spans the 400 m field.
      const float angle = uniform(0, 6.2831853f), scale = uniform(0.7f, 1.5f);
      const float c = std::cos(angle) * scale, s = std::sin(angle) * scale;
      GpuInstance r;
      r.rows = {{{c, 0, s, uniform(-200, 200)}, {0, scale, 0, 0}, {-s, 0, c, uniform(-200, 200)}}};
      // `i % 20` hands out the meshes in turn, so each of the 20 meshes gets exactly 1,000
      // instances.
      r.mesh = meshes[i % meshes.size()];
      r.material_base = base + i % 3;
      r.reach = UNBOUNDED_REACH;
      // Even-numbered instances cast shadows, which is 10,000 of the 20,000.
      r.flags = i % 2 == 0 ? instance_flags::CASTS_SHADOW : 0u;
      records.push_back(r);
    }
    world.instances.insert(records);
    world.instances.upload_motions(stores);
    world.refresh();
    check_ok(world.list.upload(stores, 0, 0));
    // 16 bytes holds one four-float origin row.
    check_ok(stores.ensure(StoreKind::Origins, 16));
    stores.write_records(StoreKind::Origins, 0,
                         std::span<const std::array<float, 4>>(world.origins));
    stores.flush();
    // The camera sits 40 m up at z = 260, 60 m past the field's edge at z = 200, and looks at the
    // field's centre.
    camera = CullParams::for_camera(qm_render::testing::camera_at({0, 40, 260}, {0, 0, 0}), 1.5f,
                                    world.list);
    // 20,000 instances times five submeshes gives 100,000. Any other count means the list was
    // classified differently, and the timings would not match the goals.
    if (world.list.candidates().size() != 100'000)
      throw std::runtime_error(
          fmt::format("{} candidates, not 100,000", world.list.candidates().size()));
  }

  // Runs the full CPU cull on the same inputs. It is the subject of `CullCpu_args` and the
  // baseline of `CullGpu_view`.
  cull::CpuCull cpu() const {
    return cull::cpu_args(camera, world.list, world.instances.records(), world.origins,
                          world.geometry);
  }

  // The spheres inside the six planes, the test alone.
  std::uint32_t spheres_inside() const {
    // Counts candidates, not instances, so an instance whose five submeshes all pass adds 5. A
    // sphere is kept when its signed distance to every plane is at least -radius. For example, a
    // centre 1 m behind a plane with radius 2 gives -1 ≥ -2, so it is kept.
    std::uint32_t inside = 0;
    const auto records = world.instances.records();
    for (const Candidate& c : world.list.candidates()) {
      const GpuInstance& r = records[c.instance];
      const cull::Sphere s =
          cull::instance_sphere(r, world.origins[r.origin], world.geometry.row(r.mesh)->mesh);
      bool in = true;
      // `in &&` skips the arithmetic for the remaining planes once one plane rejects the sphere.
      for (const Plane& p : camera.planes)
        in = in && p[0] * s.centre[0] + p[1] * s.centre[1] + p[2] * s.centre[2] + p[3] >= -s.radius;
      inside += in ? 1 : 0;
    }
    return inside;
  }
};

// The `Field` is built on the first call and never deleted. Both cull benchmarks therefore share
// one upload, and it outlives every benchmark.
Field& field() {
  static Field* f = [] {
    qm_gpu::Device& device = qm_render::bench::device();
    return new Field(device, device.queue());
  }();
  return *f;
}

void CullCpu_args(benchmark::State& state) {
  const Field& f = field();
  Clock::duration subject{}, baseline{};
  std::uint32_t visible = 0, inside = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const cull::CpuCull result = f.cpu();
    const auto middle = Clock::now();
    // `inside` and `visible` keep the last iteration's values. They are reported so the full
    // cull's count can be compared with the plain sphere test's count.
    inside = f.spheres_inside();
    benchmark::DoNotOptimize(inside);
    baseline += Clock::now() - middle;
    subject += middle - start;
    visible = result.counts[COUNT_VISIBLE];
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cpu_args_ms"] = ms(subject) / n;
  state.counters["spheres_ms"] = ms(baseline) / n;
  state.counters["visible"] = visible;
  state.counters["inside"] = inside;
  // Dividing one duration by another gives a plain number: subject time over baseline time.
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(CullCpu_args)->Unit(benchmark::kMillisecond)->Iterations(20);

void CullGpu_view(benchmark::State& state) {
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  Field& f = field();
  auto made = Cull::create(device, false, 1);
  if (!made) throw std::runtime_error(made.error().fmt());
  Cull cull = std::move(*made);
  cull.write_params(queue, 0, f.camera);
  // One GPU cull: record into a fresh encoder, submit, request the read-back maps, wait, then read
  // slot 0, the same slot `write_params` filled.
  const auto gpu = [&] {
    qm_gpu::CommandEncoder encoder = device.create_command_encoder({.label = "bench cull"});
    cull.record(device, encoder, f.stores, 0, true, nullptr);
    queue.submit(encoder.finish());
    cull.request_maps();
    wait(device);
    return cull.read(0);
  };
  // This untimed first call pays the one-time costs, so they stay out of `subject`.
  gpu();  // builds the bind group and warms the pipelines
  Clock::duration subject{}, baseline{};
  CullReading reading;
  std::uint32_t cpu_visible = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    reading = gpu();
    const auto middle = Clock::now();
    cpu_visible = f.cpu().counts[COUNT_VISIBLE];
    baseline += Clock::now() - middle;
    subject += middle - start;
  }
  // The cull pass alone, from its timestamps (outside the timed loop).
  const qm_gpu::QuerySet queries = device.create_query_set({.label = "bench cull", .count = 2});
  const qm_gpu::PassTimestampWrites writes{
      .query_set = queries, .beginning_of_pass_write_index = 0, .end_of_pass_write_index = 1};
  qm_gpu::CommandEncoder timed = device.create_command_encoder({.label = "bench cull timed"});
  cull.record(device, timed, f.stores, 0, true, &writes);
  state.counters["pass_ms"] =
      qm_render::bench::timestamp_spans_ns(device, timed, queries, 2)[0] / 1e6;
  // Only the last iteration's counts are compared. On a mismatch the run is marked as an error,
  // but the counters below are still filled in.
  if (reading.counts[COUNT_VISIBLE] != cpu_visible)
    state.SkipWithError("the GPU and the CPU disagree");
  const double n = static_cast<double>(state.iterations());
  state.counters["gpu_ms"] = ms(subject) / n;
  state.counters["cpu_args_ms"] = ms(baseline) / n;
  state.counters["visible"] = cpu_visible;
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(CullGpu_view)->Unit(benchmark::kMillisecond)->Iterations(20);

void Skinning_dispatch(benchmark::State& state) {
  // 64 × 4,000 = 256,000 vertices, and 64 × 32 = 2,048 palette matrices, both drawn with seed 5.
  constexpr std::uint32_t kCharacters = 64, kVertices = 4000, kJoints = 32;
  qm_gpu::Device& device = qm_render::bench::device();
  qm_gpu::Queue queue = device.queue();
  const auto palette = qm_render::testing::random_palette(kCharacters * kJoints, 5);
  const auto words =
      qm_render::testing::source_words(qm_render::testing::random_sources(kVertices, kJoints, 5));
  auto made = Skinning::create(device, queue);
  if (!made) throw std::runtime_error(made.error().fmt());
  Skinning skinning = std::move(*made);
  Stores stores(device, queue);
  // Each character has its own copy of the sources and its own palette.
  std::vector<std::uint32_t> all;
  // The source words are repeated once per character. `skin_on_cpu` reads six words per vertex at
  // `(source_base + v) * 6`, and the reserve is `all.size() * 4` bytes because each word is four
  // bytes.
  for (std::uint32_t c = 0; c < kCharacters; ++c) all.insert(all.end(), words.begin(), words.end());
  check_ok(skinning.sources.reserve(device, queue, all.size() * 4, true));
  queue.write_buffer(skinning.sources.buffer(), 0, std::as_bytes(std::span(all)));
  std::vector<float> rows;
  // Matrices are flattened row after row into floats, four bytes each, matching `palette_base`
  // counted in whole matrices.
  for (const auto& m : palette)
    for (const auto& row : m) rows.insert(rows.end(), row.begin(), row.end());
  check_ok(skinning.palettes.reserve(device, queue, rows.size() * 4, false));
  queue.write_buffer(skinning.palettes.buffer(), 0, std::as_bytes(std::span(rows)));
  // Positions take 12 bytes per vertex (three floats) and normals 4 bytes (one encoded word). For
  // example, 256,000 × 12 = 3,072,000 bytes of positions.
  check_ok(stores.ensure(StoreKind::Positions, std::uint64_t{kCharacters} * kVertices * 12));
  check_ok(stores.ensure(StoreKind::Normals, std::uint64_t{kCharacters} * kVertices * 4));
  std::vector<SkinJob> jobs;
  // Job c offsets its vertices by c × 4,000 and its joints by c × 32. For example, c = 2 covers
  // vertices 8,000 to 11,999 and joints 64 to 95.
  for (std::uint32_t c = 0; c < kCharacters; ++c)
    jobs.push_back({.source_base = c * kVertices,
                    .target_base = c * kVertices,
                    .count = kVertices,
                    .palette_base = c * kJoints,
                    .positions_base = c * kVertices,
                    .normals = 1});
  const auto gpu = [&] {
    qm_gpu::CommandEncoder encoder = device.create_command_encoder({.label = "bench skinning"});
    skinning.dispatch(encoder, stores, jobs, nullptr);
    queue.submit(encoder.finish());
    wait(device);
  };
  // The CPU outputs use the same layout as the GPU stores, so both paths write the same number of
  // bytes.
  std::vector<float> positions(std::size_t{kCharacters} * kVertices * 3);
  std::vector<std::uint32_t> normals(std::size_t{kCharacters} * kVertices);
  const auto cpu = [&] {
    for (const SkinJob& job : jobs)
      for (std::uint32_t v = 0; v < job.count; ++v) {
        // Each position is copied as three floats (12 bytes). The normal is packed into one
        // octahedral word, like the 4-byte normals store.
        const auto [p, n] = qm_render::testing::skin_on_cpu(&all[(job.source_base + v) * 6],
                                                            palette, job.palette_base);
        std::memcpy(&positions[(job.positions_base + v) * 3], p.data(), 12);
        normals[job.target_base + v] = qm_assets::encode_octahedral_normal(n[0], n[1], n[2]);
      }
    benchmark::DoNotOptimize(positions.data());
    benchmark::DoNotOptimize(normals.data());
  };
  // Untimed warm-up, the same as the cull's first call.
  gpu();
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    gpu();
    const auto middle = Clock::now();
    cpu();
    baseline += Clock::now() - middle;
    subject += middle - start;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gpu_ms"] = ms(subject) / n;
  state.counters["cpu_ms"] = ms(baseline) / n;
  state.counters["ratio"] = std::chrono::duration<double>(subject) / baseline;
}
BENCHMARK(Skinning_dispatch)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
