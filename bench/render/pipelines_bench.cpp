// Pipeline builds on the software Vulkan device, from the stand-in programs the pipeline
// tests use. BM_SceneFamily makes the 34 scene pipelines (depth prepass on) from one shader
// module; BM_SceneFamilyModulePerPipeline makes the same 34 with a module each, as a builder
// that did not share its module would. The other benchmarks time one call of each builder.

#include <chrono>
#include <functional>
#include <stdexcept>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/render/bench_device.hpp"
#include "render/pipelines.hpp"
#include "render/tests/standin_shaders.hpp"

namespace {

using namespace qm_gpu;
namespace pipelines = qm_render::pipelines;

// Holds the device every layout and builder call in this file goes through, so all layouts and
// pipelines come from one device, fetched the first time pipeline_gpu is called.
struct PipelineGpu {
  Device& device = qm_render::bench::device();
};
// Function-local static: it is constructed on the first call, and every later call returns that
// same instance.
PipelineGpu& pipeline_gpu() {
  static PipelineGpu g;
  return g;
}

constexpr ShaderStages kVertex = ShaderStage::Vertex;
constexpr ShaderStages kFragment = ShaderStage::Fragment;
// kBoth sets both the vertex and fragment bits, so one entry is visible to both stages.
constexpr ShaderStages kBoth = ShaderStage::Vertex | ShaderStage::Fragment;
constexpr ShaderStages kCompute = ShaderStage::Compute;

BindGroupLayoutEntry uniform(std::uint32_t b, ShaderStages v) {
  return {b, v, BufferBindingLayout{.type = BufferBindingType::Uniform}};
}
// read_only picks ReadOnlyStorage by default; passing false gives a writable Storage binding.
BindGroupLayoutEntry storage(std::uint32_t b, ShaderStages v, bool read_only = true) {
  return {b, v,
          BufferBindingLayout{.type = read_only ? BufferBindingType::ReadOnlyStorage
                                                : BufferBindingType::Storage}};
}
// The defaults give a float, single-layer 2D, non-multisampled texture; ms is passed through as
// the multisampled flag.
BindGroupLayoutEntry texture(std::uint32_t b, ShaderStages v,
                             TextureSampleType t = TextureSampleType::Float,
                             TextureViewDimension d = TextureViewDimension::D2, bool ms = false) {
  return {b, v, TextureBindingLayout{t, d, ms}};
}
BindGroupLayoutEntry sampler(std::uint32_t b, ShaderStages v,
                             SamplerBindingType t = SamplerBindingType::Filtering) {
  return {b, v, SamplerBindingLayout{t}};
}
// The entries are moved into the descriptor, and each call creates a new layout on the shared
// device.
BindGroupLayout layout(std::vector<BindGroupLayoutEntry> entries) {
  return pipeline_gpu().device.create_bind_group_layout({.entries = std::move(entries)});
}

pipelines::ScenePipelineParams scene_params() {
  // The scene layout takes a uniform at 0 for both stages.
  std::vector<BindGroupLayoutEntry> scene{uniform(0, kBoth)};
  // Bindings 1 to 13 are read-only storage, and the stage depends on the number: 8 is both stages,
  // 10 and 11 are fragment only, and the rest are vertex only. For example, b = 9 gives kVertex
  // and b = 10 gives kFragment.
  for (std::uint32_t b = 1; b <= 13; ++b)
    scene.push_back(storage(b, b == 8 ? kBoth : (b == 10 || b == 11) ? kFragment : kVertex));
  // Two filtering samplers at 0 and 1, then eight float 2D-array textures at 2 to 9, all fragment
  // only.
  std::vector<BindGroupLayoutEntry> textures{sampler(0, kFragment), sampler(1, kFragment)};
  for (std::uint32_t b = 2; b <= 9; ++b)
    textures.push_back(
        texture(b, kFragment, TextureSampleType::Float, TextureViewDimension::D2Array));
  const auto array = TextureViewDimension::D2Array;
  return {
      .label = "cooked_arrays",
      .scene = layout(scene),
      .textures = layout(textures),
      .shadows = layout({uniform(0, kBoth), texture(1, kFragment, TextureSampleType::Depth, array),
                         sampler(2, kFragment, SamplerBindingType::Comparison)}),
      .lights =
          layout({uniform(0, kBoth), texture(1, kFragment, TextureSampleType::Float, array),
                  texture(2, kFragment, TextureSampleType::Float, array), sampler(3, kFragment),
                  storage(4, kBoth), storage(5, kBoth), storage(6, kBoth), uniform(7, kBoth),
                  uniform(8, kBoth), texture(9, kFragment, TextureSampleType::Depth, array),
                  sampler(10, kFragment, SamplerBindingType::Comparison)}),
      .prepass = true,
      .frame = {.sample_count = 1, .motion = true},
  };
}

// Works with any result that tests false on failure and offers error().fmt(). It marks the case as
// errored and carries the builder's own message.
template <class Result>
void check_built(benchmark::State& state, const Result& r) {
  if (!r) state.SkipWithError(r.error().fmt().c_str());
}

void BM_SceneFamily(benchmark::State& state) {
  // The layouts are made once, before the loop, so an iteration times only the scene build, not
  // layout creation.
  const auto params = scene_params();
  for (auto _ : state) {
    auto built = pipelines::scene(pipeline_gpu().device, "cooked_arrays", params,
                                  qm_render::testing::standin_tables());
    check_built(state, built);
    benchmark::DoNotOptimize(built);
  }
  // A fixed constant here, where the module-per-pipeline case reads its count from the plan.
  state.counters["pipelines"] = 34;
}
// Each of the three iterations is one full family build, reported in milliseconds.
BENCHMARK(BM_SceneFamily)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same 34 pipelines, each from a plan of its own, so each makes its own module; each
// iteration also times the shared build, and `ratio` is shared / module-per-pipeline.
void BM_SceneFamilyModulePerPipeline(benchmark::State& state) {
  const auto params = scene_params();
  const auto& tables = qm_render::testing::standin_tables();
  // The plan is made once; each iteration then splits it into one-pipeline plans.
  const pipelines::ScenePlan plan = pipelines::plan_scene("cooked_arrays", params);
  // Seconds are summed over all iterations. The ratio divides the sums, so the iteration count
  // cancels.
  double shared_s = 0, separate_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : plan.build.pipelines) {
      // Each single plan keeps the shared program and copies only the layout this pipeline refers
      // to. Because that layout is now the only entry, the pipeline is re-indexed to layout 0. For
      // example, a pipeline on layouts[2] becomes layout 0 over a copy of that layout.
      pipelines::BuildPlan one{.program = plan.build.program,
                               .layouts = {plan.build.layouts[p.layout]},
                               .pipelines = {{.descriptor = p.descriptor, .layout = 0}}};
      auto built = pipelines::build(pipeline_gpu().device, one, tables);
      check_built(state, built);
      benchmark::DoNotOptimize(built);
    }
    const auto t1 = std::chrono::steady_clock::now();
    // The shared build runs with the benchmark's own timer paused, so the reported time covers
    // only the per-pipeline builds. The span from t1 to t2 times the shared build by hand on the
    // steady clock.
    state.PauseTiming();
    auto shared = pipelines::scene(pipeline_gpu().device, "cooked_arrays", params, tables);
    check_built(state, shared);
    // t2 is read before ResumeTiming, so the resume call stays out of shared_s.
    const auto t2 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    separate_s += std::chrono::duration<double>(t1 - t0).count();
    shared_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["pipelines"] = static_cast<double>(plan.build.pipelines.size());
  // Mean per iteration in milliseconds: for example, 0.6 s over 2 iterations gives 300.
  state.counters["shared_ms"] = 1e3 * shared_s / static_cast<double>(state.iterations());
  // A value below 1 means sharing the module is faster. For example, 0.2 s shared against 0.8 s
  // separate gives 0.25.
  state.counters["ratio"] = shared_s / separate_s;
}
BENCHMARK(BM_SceneFamilyModulePerPipeline)->Unit(benchmark::kMillisecond)->Iterations(2);

// One call of each of the other builders.
void BM_Builder(benchmark::State& state, const char* which) {
  const auto& tables = qm_render::testing::standin_tables();
  Device& d = pipeline_gpu().device;
  // A single-sample format with motion, shared by every builder below that takes a frame format.
  const pipelines::FrameFormat frame{.sample_count = 1, .motion = true};
  const std::string name = which;
  // Each branch sets run to a closure that builds one pipeline and returns whether it succeeded.
  // The layouts are created here, outside the timed loop, and captured by value, so every call
  // reuses them.
  std::function<bool()> run;
  if (name == "cull") {
    std::vector<BindGroupLayoutEntry> e{uniform(0, kCompute)};
    // Binding 0 is a uniform; then b from 1 to 6 is read-only and 7 to 11 are writable storage.
    for (std::uint32_t b = 1; b <= 11; ++b) e.push_back(storage(b, kCompute, b <= 6));
    // The init-capture creates the layout once, when the closure is made. d and tables are
    // captured by reference; they are locals of this function and outlive the loop.
    run = [&, l = layout(e)] { return pipelines::cull(d, "cull", l, tables).has_value(); };
  } else if (name == "skinning") {
    auto l = layout({storage(0, kCompute), storage(1, kCompute), storage(2, kCompute),
                     storage(3, kCompute, false), storage(4, kCompute, false)});
    run = [&, l] { return pipelines::skinning(d, "skinning", l, tables).has_value(); };
  } else if (name == "clusters") {
    auto l = layout({uniform(0, kCompute), storage(1, kCompute), storage(2, kCompute, false)});
    run = [&, l] { return pipelines::clusters(d, "clusters", l, tables).has_value(); };
  } else if (name == "water") {
    auto l =
        layout({uniform(0, kBoth), storage(1, kVertex), storage(2, kVertex), texture(3, kFragment),
                sampler(4, kFragment), texture(5, kFragment, TextureSampleType::Uint),
                texture(6, kFragment), texture(7, kFragment), texture(8, kFragment),
                sampler(9, kFragment), sampler(10, kFragment)});
    run = [&, l] { return pipelines::water(d, "water", l, frame, tables).has_value(); };
  } else if (name == "copy") {
    auto l = layout({uniform(0, kFragment), texture(1, kFragment),
                     texture(2, kFragment, TextureSampleType::Depth)});
    run = [&, l] { return pipelines::copy(d, "water_copy_single", l, tables).has_value(); };
  } else if (name == "sky") {
    auto l = layout({uniform(0, kBoth)});
    run = [&, l] { return pipelines::sky(d, "sky", l, frame, tables).has_value(); };
  } else if (name == "particles") {
    auto l = layout({uniform(0, kBoth), texture(1, kFragment, TextureSampleType::Depth)});
    // scene_params creates all four scene layouts here, once, and only lights is kept for the
    // particles builder.
    auto lights = scene_params().lights;
    run = [&, l, lights] {
      return pipelines::particles(d, "particles_single", l, lights, frame, tables).has_value();
    };
  } else if (name == "gtao") {
    auto depth = layout({texture(0, kFragment, TextureSampleType::Depth), uniform(1, kFragment)});
    auto apply = layout({texture(0, kFragment), texture(1, kFragment)});
    run = [&, depth, apply] {
      return pipelines::gtao(d, "gtao", depth, apply, tables).has_value();
    };
  } else if (name == "bloom") {
    auto l = layout({texture(0, kFragment), sampler(1, kFragment)});
    run = [&, l] { return pipelines::bloom(d, "bloom", l, tables).has_value(); };
  } else if (name == "taa") {
    auto l = layout({texture(0, kFragment), texture(1, kFragment, TextureSampleType::Depth),
                     texture(2, kFragment), texture(3, kFragment), uniform(4, kFragment),
                     sampler(5, kFragment)});
    run = [&, l] { return pipelines::taa(d, "taa", l, tables).has_value(); };
  } else if (name == "tonemap") {
    auto l = layout({texture(0, kFragment), uniform(1, kFragment), sampler(2, kFragment),
                     texture(3, kFragment)});
    run = [&, l] {
      return pipelines::tonemap(d, "tonemap", l, TextureFormat::Bgra8UnormSrgb, tables).has_value();
    };
  } else if (name == "portrait") {
    auto l = layout({uniform(0, kBoth), storage(1, kVertex)});
    run = [&, l] { return pipelines::portrait(d, "portrait", l, tables).has_value(); };
  } else if (name == "portrait_resolve") {
    // The only entry here with the multisampled flag set, as an unfilterable float 2D texture.
    auto l = layout({texture(0, kFragment, TextureSampleType::UnfilterableFloat,
                             TextureViewDimension::D2, true)});
    run = [&, l] {
      return pipelines::portrait_resolve(d, "portrait_resolve", l, tables).has_value();
    };
  } else if (name == "triangle") {
    // The real program, not a stand-in.
    run = [&] { return pipelines::triangle(d, "triangle", frame).has_value(); };
  }
  for (auto _ : state) {
    // A failed build marks the case as errored with a generic message, unlike check_built, which
    // passes on the builder's error.
    if (!run()) state.SkipWithError("the builder failed");
  }
}
// #name turns the argument into the string BM_Builder compares, so QM_BUILDER(cull) runs the
// "cull" branch for three millisecond-unit iterations.
#define QM_BUILDER(name) \
  BENCHMARK_CAPTURE(BM_Builder, name, #name)->Unit(benchmark::kMillisecond)->Iterations(3)
QM_BUILDER(cull);
QM_BUILDER(skinning);
QM_BUILDER(clusters);
QM_BUILDER(water);
QM_BUILDER(copy);
QM_BUILDER(sky);
QM_BUILDER(particles);
QM_BUILDER(gtao);
QM_BUILDER(bloom);
QM_BUILDER(taa);
QM_BUILDER(tonemap);
QM_BUILDER(portrait);
QM_BUILDER(portrait_resolve);
QM_BUILDER(triangle);

}  // namespace
