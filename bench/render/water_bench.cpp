// The water's per-frame and per-region costs, each beside a baseline in the same run so that
// the machine's load falls on both sides of its `ratio`:
// - BM_WaterPrepareBesideTwoWrites: `Water::prepare` with nothing changed (no bind group, no
//   texture) beside the two queue writes it makes (560 and 80 bytes) alone; ratio at most 3.
// - BM_WaterSceneCopyBesideTextureCopy: the scene copy of a 256 × 256 frame with block 4 on
//   llvmpipe beside copy_texture_to_texture of the same frame (its colour and its depth, the
//   two images the scene copy reads), GPU timestamps; ratio at most 1.5. `ratio_colour_only`
//   compares with the colour's copy alone.
// - BM_WaterSheetsBesideQueueWrites: registering 1,000 sheets of 100 vertices and 300 indices
//   (and flushing the stores) beside queue writes of the same bytes; ratio at most 2.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/beside_copy.hpp"
#include "render/frame_math.hpp"
#include "render/lights/water.hpp"

namespace {

using namespace qm_gpu;
using namespace qm_render;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kWaterSize = 256;

lights::WaterView test_view(std::uint32_t frame) {
  lights::WaterView v;
  const math::Vec3 eye{0, 3, 4}, focus{0, 0, -2};
  v.view_proj = frame::view_projection(CameraView{.eye = eye, .target = focus, .far = 300},
                                       kWaterSize, kWaterSize);
  v.previous = v.view_proj;
  v.jitter = {0, 0, 2.0F / kWaterSize, 2.0F / kWaterSize};
  v.size = {kWaterSize, kWaterSize};
  v.clock = 0.016 * frame;
  v.eye = eye;
  v.focus = focus;
  v.far = 300;
  return v;
}

// Both sides of the prepare case leave their writes on the queue; every so often one empty
// submission takes them, outside the timed part.
void settle(Device& d) {
  Queue queue = d.queue();
  queue.submit(d.create_command_encoder().finish());
  d.poll(PollType::Wait);
}

void BM_WaterPrepareBesideTwoWrites(benchmark::State& state) {
  Device& d = bench::device();
  Queue queue = d.queue();
  auto made = lights::Water::create(d, queue, 1, false, 4, true);
  if (!made) {
    state.SkipWithError(made.error().fmt().c_str());
    return;
  }
  lights::Water& water = *made;
  scene::Stores stores(d, queue);
  lights::WaterSheets sheets;
  const Texture colour = d.create_texture({.label = "colour",
                                           .size = {kWaterSize, kWaterSize, 1},
                                           .format = TextureFormat::Rgba16Float,
                                           .usage = TextureUsage::TextureBinding});
  const Texture depth = d.create_texture({.label = "depth",
                                          .size = {kWaterSize, kWaterSize, 1},
                                          .format = TextureFormat::Depth32Float,
                                          .usage = TextureUsage::TextureBinding});
  water.resize_scene_copy(d, colour.create_view(), depth.create_view(), {kWaterSize, kWaterSize},
                          0);
  const lighting::DaySample day = lighting::sample({}, 0.6, 0.5);
  water.prepare(d, queue, stores, sheets, test_view(0), day);
  const lights::WaterCounts before = water.counts();

  const Buffer water_uniform = d.create_buffer(
      {.size = sizeof(lights::WaterUniform), .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  const Buffer copy_uniform = d.create_buffer(
      {.size = sizeof(lights::CopyUniform), .usage = BufferUsage::Uniform | BufferUsage::CopyDst});
  const lights::WaterUniform u{};
  const lights::CopyUniform c{};

  constexpr std::uint32_t kBatch = 256;
  std::vector<lights::WaterView> views;
  for (std::uint32_t i = 0; i < kBatch; ++i) views.push_back(test_view(i + 1));
  Clock::duration subject{}, baseline{};
  for (auto _ : state) {
    const auto start = Clock::now();
    for (const lights::WaterView& view : views) water.prepare(d, queue, stores, sheets, view, day);
    const auto middle = Clock::now();
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      queue.write_buffer(water_uniform, 0, std::as_bytes(std::span(&u, 1)));
      queue.write_buffer(copy_uniform, 0, std::as_bytes(std::span(&c, 1)));
    }
    const auto end = Clock::now();
    subject += middle - start;
    baseline += end - middle;
    state.PauseTiming();
    settle(d);
    state.ResumeTiming();
  }
  if (water.counts().water_groups != before.water_groups ||
      water.counts().textures != before.textures) {
    state.SkipWithError("a preparation with nothing changed made something");
    return;
  }
  const double frames = static_cast<double>(state.iterations()) * kBatch;
  state.counters["prepare_ns"] = std::chrono::duration<double, std::nano>(subject).count() / frames;
  state.counters["writes_ns"] = std::chrono::duration<double, std::nano>(baseline).count() / frames;
  state.counters["ratio"] =
      std::chrono::duration<double>(subject) / std::chrono::duration<double>(baseline);
}
BENCHMARK(BM_WaterPrepareBesideTwoWrites)->Unit(benchmark::kMicrosecond);

void BM_WaterSceneCopyBesideTextureCopy(benchmark::State& state) {
  Device& d = bench::device();
  Queue queue = d.queue();
  auto made = lights::Water::create(d, queue, 1, false, 4, false);
  if (!made) {
    state.SkipWithError(made.error().fmt().c_str());
    return;
  }
  lights::Water& water = *made;
  const TextureUsages usage =
      TextureUsage::TextureBinding | TextureUsage::RenderAttachment | TextureUsage::CopySrc;
  const Texture colour = d.create_texture({.label = "hdr colour",
                                           .size = {kWaterSize, kWaterSize, 1},
                                           .format = TextureFormat::Rgba16Float,
                                           .usage = usage});
  const Texture depth = d.create_texture({.label = "hdr depth",
                                          .size = {kWaterSize, kWaterSize, 1},
                                          .format = TextureFormat::Depth32Float,
                                          .usage = usage});
  const Texture destination = d.create_texture({.label = "copied frame",
                                                .size = {kWaterSize, kWaterSize, 1},
                                                .format = TextureFormat::Rgba16Float,
                                                .usage = TextureUsage::CopyDst});
  // A frame with something in it: a cleared colour, and depth half near, half sky.
  {
    CommandEncoder e = d.create_command_encoder();
    RenderPassEncoder p =
        e.begin_render_pass({.color_attachments = {RenderPassColorAttachment{
                                 .view = colour.create_view(), .clear_value = {0.3, 0.4, 0.5, 1}}},
                             .depth_stencil_attachment = RenderPassDepthStencilAttachment{
                                 .view = depth.create_view(), .depth_clear_value = 0.25F}});
    p.end();
    queue.submit(e.finish());
  }
  water.resize_scene_copy(d, colour.create_view(), depth.create_view(), {kWaterSize, kWaterSize},
                          0);
  scene::Stores stores(d, queue);
  lights::WaterSheets sheets;
  water.prepare(d, queue, stores, sheets, test_view(0), lighting::sample({}, 0.6, 0.5));

  const Texture depth_destination = d.create_texture({.label = "copied depth",
                                                      .size = {kWaterSize, kWaterSize, 1},
                                                      .format = TextureFormat::Depth32Float,
                                                      .usage = TextureUsage::CopyDst});
  // The texture copies are timed between empty passes: the end of one, the start of the next.
  auto marker = [](CommandEncoder& e, const QuerySet& set, std::optional<std::uint32_t> begin,
                   std::optional<std::uint32_t> end) {
    ComputePassEncoder p = e.begin_compute_pass(
        {.label = "marker",
         .timestamp_writes = PassTimestampWrites{.query_set = set,
                                                 .beginning_of_pass_write_index = begin,
                                                 .end_of_pass_write_index = end}});
    p.end();
  };
  auto copy_colour = [&](CommandEncoder& e) {
    e.copy_texture_to_texture({.texture = colour}, {.texture = destination},
                              {kWaterSize, kWaterSize, 1});
  };
  auto copy_depth = [&](CommandEncoder& e) {
    e.copy_texture_to_texture({.texture = depth}, {.texture = depth_destination},
                              {kWaterSize, kWaterSize, 1});
  };
  constexpr std::uint32_t kPairs = bench::kPairs;
  const QuerySet set = d.create_query_set({.label = "water copy", .count = 6 * kPairs});
  std::vector<double> copy_ns, colour_ns, frame_ns, ratios, colour_ratios;
  // The scene copy and the frame's copy alternate in one command buffer, each timed: spans
  // [0, P) the scene copy, [P, 2P) the colour's copy, [2P, 3P) the depth's.
  auto alternate = [&] {
    CommandEncoder e = d.create_command_encoder();
    water.record_scene_copy(e, nullptr);
    copy_colour(e);
    copy_depth(e);
    for (std::uint32_t k = 0; k < kPairs; ++k) {
      const PassTimestampWrites w = bench::writes(set, k);
      water.record_scene_copy(e, &w);
      const std::uint32_t c = 2 * (kPairs + k), z = 2 * (2 * kPairs + k);
      marker(e, set, std::nullopt, c);
      copy_colour(e);
      marker(e, set, c + 1, z);
      copy_depth(e);
      marker(e, set, z + 1, std::nullopt);
    }
    const auto spans = bench::timestamp_spans_ns(d, e, set, 6 * kPairs);
    double sum = 0;
    for (std::uint32_t k = 0; k < kPairs; ++k) {
      const double subject = spans[k], colour_only = spans[kPairs + k];
      const double frame = colour_only + spans[2 * kPairs + k];
      copy_ns.push_back(subject);
      colour_ns.push_back(colour_only);
      frame_ns.push_back(frame);
      ratios.push_back(subject / frame);
      colour_ratios.push_back(subject / colour_only);
      sum += subject;
    }
    return sum / kPairs;
  };
  alternate();  // llvmpipe compiles shaders for the state they first meet
  copy_ns.clear();
  colour_ns.clear();
  frame_ns.clear();
  ratios.clear();
  colour_ratios.clear();
  for (auto _ : state) state.SetIterationTime(alternate() * 1e-9);
  state.counters["scene_copy_us"] = bench::quantile(copy_ns, 0.5) * 1e-3;
  state.counters["frame_copy_us"] = bench::quantile(frame_ns, 0.5) * 1e-3;
  state.counters["colour_copy_us"] = bench::quantile(colour_ns, 0.5) * 1e-3;
  state.counters["ratio"] = bench::quantile(ratios, 0.5);
  state.counters["ratio_p10"] = bench::quantile(ratios, 0.1);
  state.counters["ratio_p90"] = bench::quantile(ratios, 0.9);
  state.counters["ratio_colour_only"] = bench::quantile(colour_ratios, 0.5);
}
BENCHMARK(BM_WaterSceneCopyBesideTextureCopy)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

void BM_WaterSheetsBesideQueueWrites(benchmark::State& state) {
  constexpr std::uint32_t kSheets = 1000, kVertices = 100, kIndices = 300;
  Device& d = bench::device();
  Queue queue = d.queue();
  std::vector<qm_assets::WaterVertexRecord> vertices(kVertices);
  for (std::uint32_t i = 0; i < kVertices; ++i)
    vertices[i] = {.position = {static_cast<float>(i % 10), 0, static_cast<float>(i / 10)},
                   .depth = 1,
                   .cover = 1,
                   .kind = i % 4};
  std::vector<std::uint32_t> indices(kIndices);
  for (std::uint32_t i = 0; i < kIndices; ++i) indices[i] = (i * 7) % kVertices;
  // The baseline writes the same bytes: the store records and the rebased indices.
  std::vector<GpuWaterVertex> records(kVertices);
  for (std::uint32_t i = 0; i < kVertices; ++i)
    records[i] = lights::water::gpu_vertex(vertices[i], 1);
  const std::uint64_t vertex_bytes = sizeof(GpuWaterVertex) * kVertices * kSheets;
  const std::uint64_t index_bytes = 4ULL * kIndices * kSheets;
  const Buffer vertex_buffer =
      d.create_buffer({.size = vertex_bytes, .usage = BufferUsage::Storage | BufferUsage::CopyDst});
  const Buffer index_buffer =
      d.create_buffer({.size = index_bytes, .usage = BufferUsage::Index | BufferUsage::CopyDst});

  // The registry lives on from round to round, as the scene's does: each round registers the
  // sheets, and between rounds (untimed) the regions leave and their runs are freed, so the
  // stores and the tables' mirrors are registered into, not grown.
  scene::Stores stores(d, queue);
  lights::WaterSheets sheets;
  std::vector<lights::WaterSheet> registered;
  registered.reserve(kSheets);
  auto register_all = [&] {
    for (std::uint32_t s = 0; s < kSheets; ++s) {
      auto sheet = lights::Water::add_region_sheet(sheets, stores, s % 40, s / 40, vertices,
                                                   indices, kIndices / 2, 1);
      if (sheet) registered.push_back(*sheet);
    }
    stores.flush();
    return registered.size();
  };
  auto leave_all = [&] {
    for (const lights::WaterSheet& sheet : registered) {
      sheets.remove(sheet.id);
      if (sheet.vertex_run) sheets.vertices.free(*sheet.vertex_run);
      if (sheet.index_run) sheets.indices.free(*sheet.index_run);
    }
    registered.clear();
  };
  register_all();
  leave_all();
  settle(d);

  // Each round times both sides; the machine is shared, so the figures are medians over the
  // rounds.
  std::vector<double> subject_ms, baseline_ms, ratios;
  std::vector<std::uint32_t> rebased(kIndices);
  for (auto _ : state) {
    const auto start = Clock::now();
    if (register_all() != kSheets) {
      state.SkipWithError("a sheet was refused");
      return;
    }
    settle(d);
    const auto middle = Clock::now();
    for (std::uint32_t s = 0; s < kSheets; ++s) {
      for (std::uint32_t i = 0; i < kIndices; ++i) rebased[i] = indices[i] + s * kVertices;
      queue.write_buffer(vertex_buffer, std::uint64_t{s} * kVertices * sizeof(GpuWaterVertex),
                         std::as_bytes(std::span(records)));
      queue.write_buffer(index_buffer, std::uint64_t{s} * kIndices * 4,
                         std::as_bytes(std::span(rebased)));
    }
    settle(d);
    const auto end = Clock::now();
    const double subject = std::chrono::duration<double, std::milli>(middle - start).count();
    const double baseline = std::chrono::duration<double, std::milli>(end - middle).count();
    subject_ms.push_back(subject);
    baseline_ms.push_back(baseline);
    ratios.push_back(subject / baseline);
    leave_all();
  }
  state.counters["register_ms"] = bench::quantile(subject_ms, 0.5);
  state.counters["writes_ms"] = bench::quantile(baseline_ms, 0.5);
  state.counters["ratio"] = bench::quantile(ratios, 0.5);
  state.counters["ratio_p10"] = bench::quantile(ratios, 0.1);
  state.counters["ratio_p90"] = bench::quantile(ratios, 0.9);
}
BENCHMARK(BM_WaterSheetsBesideQueueWrites)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
