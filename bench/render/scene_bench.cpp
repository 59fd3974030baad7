// The GPU scene's lit shading against its unlit shading, in the same run so that the
// machine's load falls on both sides of the `ratio`:
// - BM_GpuSceneLitBesideUnlit: 1,000 fixture boxes drawn through the `Opaque` pipeline into a
//   256 × 256 target on llvmpipe, beside the same draws through the `Unlit` pipeline, GPU time
//   from timestamps, the two passes taking turns in each command buffer; ratio at most 3.

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/render/bench_device.hpp"
#include "bench/render/beside_copy.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/scene/tests/scene_fixture.hpp"

namespace {

using namespace qm_gpu;
using namespace qm_render;
using qm_render::pipelines::PipelineClass;
using qm_render::testing::FixtureTargets;

// Builds one fixture scene with 1,000 extra boxes, prepares a frame for its camera, and then
// records that camera's opaque draws twice: through the lit pipeline into one target and through
// the unlit pipeline into another. `bench::alternate` gives the two recordings turns and times
// each pass with the shared query set. Each timed round yields a list of pairs, and every pair
// adds a lit time, an unlit time and their quotient. The counters report the medians, and the 10th
// and 90th percentiles of the quotient, over all rounds.
constexpr std::uint32_t kSceneSize = 256;
constexpr std::uint32_t kBoxes = 1000;

// Each side has its own colour and depth targets, so neither pass draws over the other's
// attachments.
struct BenchScene {
  std::unique_ptr<GpuScene> scene;
  FixtureTargets lit, unlit;
};

// The fixture scene without a prepass, and 1,000 more boxes on a 40 × 25 grid in front of the
// camera.
BenchScene& bench_scene() {
  // The scene is built on the first call and shared by every later one; if the build throws,
  // `made` stays empty and the next call tries again.
  static std::optional<BenchScene> made;
  if (made) return *made;
  Device& d = bench::device();
  Queue queue = d.queue();
  SceneSettings settings = qm_render::testing::fixture_settings();
  // One sample with TAA off, to match the single-sample targets made below.
  settings.samples = {.samples = 1, .taa = false};
  settings.prepass = false;
  auto fixture = qm_render::testing::make_fixture(d, queue, settings, "vulkan");
  if (!fixture) throw std::runtime_error("the fixture scene does not build");
  GpuScene& s = *fixture->scene;
  const scene::MeshRow* box = s.geometry().row(fixture->content.box_mesh);
  std::vector<GpuInstance> boxes;
  for (std::uint32_t i = 0; i < kBoxes; ++i) {
    // The index walks a 40 × 25 grid with a 0.5 spacing: i = 0 sits at (−10, −12) and i = 999 at
    // (9.5, 0), since 999 % 40 = 39 and 999 / 40 = 24.
    const float x = -10.0f + 0.5f * static_cast<float>(i % 40);
    const float z = -12.0f + 0.5f * static_cast<float>(i / 40);
    boxes.push_back({.rows = qm_render::testing::box_rows({x, 0.2f, z}, 0.2f),
                     .mesh = fixture->content.box_mesh,
                     .material_base = box->mesh.material_base,
                     .flags = instance_flags::CASTS_SHADOW,
                     .reach = UNBOUNDED_REACH});
  }
  (void)s.instances().insert(boxes);
  (void)qm_render::testing::prepare_frame(
      s, {.eye = {0, 6, 10}, .target = {0, 0, -2}, .width = kSceneSize, .height = kSceneSize});
  // The scene is moved out of the fixture, so `fixture` holds no scene once this returns.
  made.emplace(
      BenchScene{.scene = std::move(fixture->scene),
                 .lit = qm_render::testing::make_targets(d, kSceneSize, kSceneSize, 1, false),
                 .unlit = qm_render::testing::make_targets(d, kSceneSize, kSceneSize, 1, false)});
  return *made;
}

// The camera's opaque draws through `pipeline`.
void record_boxes(GpuScene& s, const FixtureTargets& targets, const RenderPipeline& pipeline,
                  CommandEncoder& encoder, const std::optional<PassTimestampWrites>& writes) {
  // These are the args the camera's CPU cull filled in `prepare_frame`; the draw list's ranges
  // index into them.
  const auto& camera = s.cpu_culls()[kCpuCullCamera];
  const scene::DrawList& list = s.draw_list();
  RenderPassEncoder pass = encoder.begin_render_pass(
      {.label = "boxes",
       .color_attachments = {RenderPassColorAttachment{.view = targets.colour.view}},
       .depth_stencil_attachment =
           RenderPassDepthStencilAttachment{.view = targets.depth.view, .depth_clear_value = 0.0f},
       .timestamp_writes = writes});
  pass.set_pipeline(pipeline);
  pass.set_bind_group(0, *s.main_group());
  pass.set_bind_group(1, s.textures_bind_group());
  pass.set_bind_group(2, s.shadow_maps().bind_group());
  pass.set_bind_group(3, s.lights_bind_group());
  pass.set_index_buffer(s.stores().buffer(scene::StoreKind::Indices), IndexFormat::Uint32);
  for (std::size_t b = 0; b < list.batches().size(); ++b) {
    // Only opaque batches are drawn, so both pipelines get exactly the same draws and differ only
    // in their shading.
    if (list.batches()[b].pipeline_class != PipelineClass::Opaque) continue;
    for (std::uint32_t slot = list.args_ranges()[b].start; slot < list.args_ranges()[b].end;
         ++slot) {
      const IndexedArgs& a = camera->args[slot];
      // Records whose instance count the cull left at zero are skipped, so no empty draw is
      // recorded.
      if (a.instance_count != 0)
        pass.draw_indexed(a.index_count, a.instance_count, a.first_index, a.base_vertex,
                          a.first_instance);
    }
  }
  pass.end();
}

void BM_GpuSceneLitBesideUnlit(benchmark::State& state) {
  if (!qm_render::testing::real_cooked_program()) {
    state.SkipWithError("the cooked program is not built in");
    return;
  }
  BenchScene& b = bench_scene();
  GpuScene& s = *b.scene;
  const RenderPipeline& lit = s.pipelines().world.at({PipelineClass::Opaque, false});
  const RenderPipeline& unlit = s.pipelines().world.at({PipelineClass::Unlit, false});
  Device& d = bench::device();
  // Each pair holds two passes with a start and an end timestamp each, which makes four queries
  // per pair.
  const QuerySet set = d.create_query_set({.label = "scene bench", .count = 4 * bench::kPairs});
  auto lit_pass = [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
    record_boxes(s, b.lit, lit, e, w);
  };
  auto unlit_pass = [&](CommandEncoder& e, const std::optional<PassTimestampWrites>& w) {
    record_boxes(s, b.unlit, unlit, e, w);
  };
  (void)bench::alternate(lit_pass, unlit_pass, set);  // shaders compile at first use
  std::vector<double> lit_ns, unlit_ns, ratios;
  for (auto _ : state) {
    double sum = 0;
    for (const bench::Pair& p : bench::alternate(lit_pass, unlit_pass, set)) {
      lit_ns.push_back(p.pass_ns);
      unlit_ns.push_back(p.copy_ns);
      // The ratio is taken within a pair, so both of its terms share the load of that moment.
      ratios.push_back(p.pass_ns / p.copy_ns);
      sum += p.pass_ns;
    }
    // The manual time is the mean lit pass of the round, turned from nanoseconds to seconds.
    state.SetIterationTime(sum / bench::kPairs * 1e-9);
  }
  // Medians over every pair of every round, from nanoseconds to microseconds.
  state.counters["lit_us"] = bench::quantile(lit_ns, 0.5) * 1e-3;
  state.counters["unlit_us"] = bench::quantile(unlit_ns, 0.5) * 1e-3;
  state.counters["ratio"] = bench::quantile(ratios, 0.5);
  state.counters["ratio_p10"] = bench::quantile(ratios, 0.1);
  state.counters["ratio_p90"] = bench::quantile(ratios, 0.9);
}
// Manual time makes each iteration's reported time the GPU figure set above, not the wall clock.
BENCHMARK(BM_GpuSceneLitBesideUnlit)->UseManualTime()->Iterations(5)->Unit(benchmark::kMicrosecond);

}  // namespace
