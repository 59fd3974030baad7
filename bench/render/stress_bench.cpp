// The stress scene's own costs beside the bare GPU-layer work they stand on, each pair in one
// run so that the machine's load falls on both sides of the `ratio`:
// - BM_StressDrawBesideDrawIndexed: recording StressScene::draw for 10,000 boxes, beside
//   recording 10,000 draw_indexed calls with the pipeline, bind groups and buffers set once;
//   ratio at most 3.
// - BM_StressObjectsBesideBareBuffers: building the 10,000 objects of StressScene::create
//   after its pipeline, beside creating the same 30,000 buffers with their contents and 10,000
//   bind groups directly; ratio at most 1.3.
// - BM_StressIndirectFillBesideInsert: the indirect form's work after GpuScene::create for
//   65,536 draws (256 box meshes, the instance records, their insert), beside
//   Instances::insert_records of the same records alone; ratio at most 2.

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/cpu_bench.hpp"
#include "render/scene/tests/scene_fixture.hpp"
#include "render/stress/box.hpp"
#include "render/stress/layout.hpp"
#include "render/stress/scene.hpp"

namespace {

using namespace qm_gpu;
using namespace qm_render;
using Clock = std::chrono::steady_clock;

// Box count shared by both sides of the draw and object pairs, so each subject and its baseline
// cover the same number of draws or objects.
constexpr std::uint32_t kDirectBoxes = 10000;
constexpr std::uint32_t kIndirectDraws = 65536;

using qm_render::bench::seconds;

// Divides each side's summed time by the iteration count to get milliseconds per iteration, and
// takes the ratio from the two totals, so the iteration count cancels out of it. For example, 20
// iterations with 0.6 s of subject and 0.3 s of baseline give 30 ms, 15 ms and a ratio of 2.
void report_stress(benchmark::State& state, Clock::duration subject, Clock::duration baseline,
                   const char* subject_name, const char* baseline_name) {
  const auto n = static_cast<double>(state.iterations());
  state.counters[subject_name] = seconds(subject) * 1e3 / n;
  state.counters[baseline_name] = seconds(baseline) * 1e3 / n;
  state.counters["ratio"] = seconds(subject) / seconds(baseline);
}

// Square render attachments that each recorded pass in the draw benchmark reuses. They have no
// sampling or copy usage.
Texture colour_target(Device& d, std::uint32_t side) {
  return d.create_texture({.label = "stress bench colour",
                           .size = {side, side, 1},
                           .format = TextureFormat::Rgba16Float,
                           .usage = TextureUsage::RenderAttachment});
}
Texture depth_target(Device& d, std::uint32_t side) {
  return d.create_texture({.label = "stress bench depth",
                           .size = {side, side, 1},
                           .format = TextureFormat::Depth32Float,
                           .usage = TextureUsage::RenderAttachment});
}

// Builds a new descriptor, with new views of both targets, for each call. The depth clear value is
// 0.
RenderPassDescriptor pass_into(const Texture& colour, const Texture& depth) {
  RenderPassDescriptor pass{.label = "scene"};
  pass.color_attachments.push_back(RenderPassColorAttachment{.view = colour.create_view()});
  pass.depth_stencil_attachment =
      RenderPassDepthStencilAttachment{.view = depth.create_view(), .depth_clear_value = 0.0f};
  return pass;
}

// The buffer is mapped at creation and filled by memcpy, so its contents are in place without a
// queue write. The copy has to happen before unmap, because the mapped range is not used after it.
// The buffer's size equals the byte count.
Buffer filled(Device& d, const char* label, std::span<const std::byte> bytes, BufferUsages usage) {
  Buffer b = d.create_buffer(
      {.label = label, .size = bytes.size(), .usage = usage, .mapped_at_creation = true});
  std::memcpy(b.mapped_range(0, bytes.size()).data(), bytes.data(), bytes.size());
  b.unmap();
  return b;
}

// ---- Recording the draws ----

void BM_StressDrawBesideDrawIndexed(benchmark::State& state) {
  Device& d = bench::device();
  Queue queue = d.queue();
  // A failed scene throws, so the benchmark stops instead of timing nothing.
  auto scene = stress::StressScene::create(d, kDirectBoxes, 1, false);
  if (!scene) throw std::runtime_error(scene.error().fmt());
  (*scene)->orbit_camera(queue, {64, 64}, std::nullopt);

  // The baseline's pipeline and groups, made as the scene makes its own.
  const BindGroupLayout camera_layout = stress::StressScene::make_layout(d, "stress camera");
  const BindGroupLayout object_layout = stress::StressScene::make_layout(d, "stress object");
  auto pipeline = pipelines::stress(d, camera_layout, object_layout, 1, false);
  if (!pipeline) throw std::runtime_error(pipeline.error().fmt());
  // The 80-byte camera uniform is never written. The baseline only binds it, so its contents do
  // not affect the recording cost being measured.
  const Buffer camera = d.create_buffer(
      {.label = "stress camera", .size = 80, .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  const BindGroup camera_group = d.create_bind_group(
      {.label = "stress camera", .layout = camera_layout, .entries = {{0, BufferBinding{camera}}}});
  // A single object, built for index 0 with 100 columns, whose buffers and bind group every
  // baseline draw reuses. The baseline therefore sets its state once and then issues only draw
  // calls.
  const stress::StressObject one = stress::StressScene::build_objects(d, object_layout, 0, 100);

  const Texture colour = colour_target(d, 64);
  const Texture depth = depth_target(d, 64);
  // Both sums grow over all iterations. The frame counter is what take_turns gets with the two
  // sides.
  Clock::duration subject{}, baseline{};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    bench::take_turns(
        frame++,
        [&] {
          // The encoder is made before the clock starts and is never finished or submitted, so
          // only the recording from begin_render_pass to end is timed.
          CommandEncoder encoder = d.create_command_encoder();
          const auto start = Clock::now();
          RenderPassEncoder pass = encoder.begin_render_pass(pass_into(colour, depth));
          benchmark::DoNotOptimize((*scene)->draw(pass));
          pass.end();
          subject += Clock::now() - start;
        },
        [&] {
          CommandEncoder encoder = d.create_command_encoder();
          const auto start = Clock::now();
          RenderPassEncoder pass = encoder.begin_render_pass(pass_into(colour, depth));
          pass.set_pipeline(*pipeline);
          pass.set_bind_group(0, camera_group);
          pass.set_bind_group(1, one.bind_group);
          pass.set_vertex_buffer(0, one.vertices);
          pass.set_index_buffer(one.indices, IndexFormat::Uint16);
          // Each draw uses 36 indices, the index_count the bare objects below also record, with
          // one instance and zero offsets.
          for (std::uint32_t i = 0; i < kDirectBoxes; ++i) pass.draw_indexed(36, 1, 0, 0, 0);
          pass.end();
          baseline += Clock::now() - start;
        });
  }
  report_stress(state, subject, baseline, "draw_ms", "draw_indexed_ms");
  // Waits for the device so no work is left pending when the scene and targets go out of scope.
  d.poll(PollType::Wait);
}
BENCHMARK(BM_StressDrawBesideDrawIndexed)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- Building the objects ----

void BM_StressObjectsBesideBareBuffers(benchmark::State& state) {
  Device& d = bench::device();
  Queue queue = d.queue();
  const BindGroupLayout object_layout = stress::StressScene::make_layout(d, "stress object");
  // The same column count feeds build_objects and object_record, so both sides place every box
  // identically.
  const std::uint64_t columns = stress::grid_columns(kDirectBoxes);
  // The baseline's contents, made beforehand: the objects' uniform, vertices and indices.
  std::vector<stress::ObjectRecord> records;
  std::vector<stress::BoxGeometry> boxes;
  // The records and geometry are built before the loop, so the baseline times only buffer
  // creation, the copies and the bind groups.
  for (std::uint32_t i = 0; i < kDirectBoxes; ++i) {
    records.push_back(stress::object_record(i, columns));
    const auto h = stress::half_extents(i);
    boxes.push_back(stress::box_geometry(h[0], h[1], h[2]));
  }

  Clock::duration subject{}, baseline{};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    bench::take_turns(
        frame++,
        [&] {
          std::vector<stress::StressObject> objects;
          // Reserving before the clock starts keeps reallocation out of the timed span. The vector
          // is destroyed when the lambda returns, after the sum is updated, so releasing 10,000
          // objects is not timed.
          objects.reserve(kDirectBoxes);
          const auto start = Clock::now();
          for (std::uint32_t i = 0; i < kDirectBoxes; ++i) {
            objects.push_back(stress::StressScene::build_objects(d, object_layout, i, columns));
          }
          subject += Clock::now() - start;
        },
        [&] {
          std::vector<stress::StressObject> objects;
          objects.reserve(kDirectBoxes);
          const auto start = Clock::now();
          for (std::uint32_t i = 0; i < kDirectBoxes; ++i) {
            const Buffer uniform = filled(
                d, "stress object", std::as_bytes(std::span(&records[i], 1)), BufferUsage::Uniform);
            objects.push_back(
                {.vertices =
                     filled(d, "stress vertices", std::as_bytes(std::span(boxes[i].vertices)),
                            BufferUsage::Vertex),
                 .indices = filled(d, "stress indices", std::as_bytes(std::span(boxes[i].indices)),
                                   BufferUsage::Index),
                 .bind_group = d.create_bind_group({.label = "stress object",
                                                    .layout = object_layout,
                                                    .entries = {{0, BufferBinding{uniform}}}}),
                 .index_count = 36});
          }
          baseline += Clock::now() - start;
        });
    // Runs once per iteration, outside both measured spans.
    bench::end_frame(d, queue, 0);
  }
  report_stress(state, subject, baseline, "objects_ms", "bare_ms");
  d.poll(PollType::Wait);
}
BENCHMARK(BM_StressObjectsBesideBareBuffers)->Unit(benchmark::kMillisecond)->Iterations(6);

// ---- The indirect form's fill ----

void BM_StressIndirectFillBesideInsert(benchmark::State& state) {
  Device& d = bench::device();
  Queue queue = d.queue();
  SceneSettings settings = qm_render::testing::fixture_settings();
  const std::uint64_t columns = stress::grid_columns(kIndirectDraws);
  std::vector<GpuInstance> records;
  for (std::uint32_t i = 0; i < kIndirectDraws; ++i) {
    // The mesh index cycles with i % kMaxBoxMeshes. With the 256 meshes the header names, record
    // 300 uses mesh 44.
    records.push_back(stress::box_instance(i, columns, i % stress::kMaxBoxMeshes, 0));
  }

  Clock::duration subject{}, baseline{};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    // A new scene for each fill: its making is not measured.
    state.PauseTiming();
    auto made =
        GpuScene::create(d, queue, settings, "vulkan", qm_render::testing::fixture_tables());
    if (!made) throw std::runtime_error(made.error().to_string());
    state.ResumeTiming();
    bench::take_turns(
        frame++,
        [&] {
          const auto start = Clock::now();
          benchmark::DoNotOptimize(
              stress::StressScene::fill_indirect(**made, kIndirectDraws, start));
          subject += Clock::now() - start;
        },
        [&] {
          // A new Instances each time, so every insert starts from empty, as the fill does in a
          // newly made scene.
          scene::Instances instances;
          const auto start = Clock::now();
          benchmark::DoNotOptimize(instances.insert_records(records));
          baseline += Clock::now() - start;
        });
    state.PauseTiming();
    // Destroys the scene and then waits for the device, both untimed, before the next iteration
    // makes another scene.
    made->reset();
    d.poll(PollType::Wait);
    state.ResumeTiming();
  }
  report_stress(state, subject, baseline, "fill_ms", "insert_ms");
}
BENCHMARK(BM_StressIndirectFillBesideInsert)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
