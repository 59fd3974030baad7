// Parse, resolve, validate and analyze generated WGSL programs — a 2,000-line program shaped
// like the renderer's, and a 25 KB text dense in tokens — and the same texts through the
// independent validator (the npm package `webgpu`, run by tools/wgsl_check) in the same run;
// BM_CheckBesideIndependent reports both times (the fastest of fifteen runs each) and their
// ratio.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/gpu/gpu.hpp"
#include "platform/wgsl/translate.hpp"
#include "platform/wgsl/wgsl.hpp"

namespace {

// A program shaped like the renderer's: records, bindings, helpers with loops and branches,
// and entry points of the three stages.
std::string generate_program(int target_lines) {
  // The prelude declares the records, the five bindings and PI that every helper and entry point
  // below refers to, and its 25 lines count toward `target_lines`.
  std::string s =
      "struct Camera {\n  view_proj: mat4x4<f32>,\n  eye: vec4<f32>,\n  params: vec4<f32>,\n}\n"
      "struct Light {\n  position: vec4<f32>,\n  colour: vec4<f32>,\n}\n"
      "struct Lights {\n  count: u32,\n  items: array<Light>,\n}\n"
      "struct VertexOut {\n  @builtin(position) position: vec4<f32>,\n  @location(0) uv: "
      "vec2<f32>,\n"
      "  @location(1) normal: vec3<f32>,\n  @location(2) @interpolate(flat) id: u32,\n}\n"
      "@group(0) @binding(0) var<uniform> camera: Camera;\n"
      "@group(0) @binding(1) var<storage, read> lights: Lights;\n"
      "@group(1) @binding(0) var albedo: texture_2d<f32>;\n"
      "@group(1) @binding(1) var linear_sampler: sampler;\n"
      "@group(2) @binding(0) var<storage, read_write> counters: array<atomic<u32>>;\n"
      "const PI: f32 = 3.14159265;\n";
  // Counts the helpers written so far; its value goes into each helper's name and constants, so no
  // two helpers are alike, and later decides which helpers fs_main calls.
  int n = 0;
  // Recounts the newlines of the whole text on each call, so the count always includes everything
  // appended so far.
  auto lines = [&] { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); };
  // Stops 40 lines short to leave room for the entry points. With 2000, helpers of 24 lines are
  // added while the text is under 1960 lines: 25 + 24 × 81 = 1969, so n ends at 81.
  while (lines() < target_lines - 40) {
    s += fmt::format(
        "fn helper_{0}(p: vec3<f32>, n: vec3<f32>, k: f32) -> vec3<f32> {{\n"
        "  var total = vec3<f32>(0.0);\n"
        "  let count = min(lights.count, 16u);\n"
        "  for (var i = 0u; i < count; i++) {{\n"
        "    let light = lights.items[i];\n"
        "    let to_light = light.position.xyz - p;\n"
        "    let d = max(length(to_light), 0.001);\n"
        "    let l = to_light / d;\n"
        "    let lambert = max(dot(n, l), 0.0);\n"
        "    if (lambert <= 0.0) {{\n"
        "      continue;\n"
        "    }}\n"
        "    let falloff = clamp(1.0 - d / (light.position.w + {0}.0), 0.0, 1.0);\n"
        "    total += light.colour.rgb * lambert * falloff * falloff;\n"
        "  }}\n"
        "  let h = normalize(camera.eye.xyz - p + vec3(0.0, k, 0.0));\n"
        "  let specular = pow(max(dot(n, h), 0.0), 16.0 + f32({0} % 7));\n"
        "  switch ({0}u % 3u) {{\n"
        "    case 0u: {{ total *= 0.5; }}\n"
        "    case 1u, 2u: {{ total += vec3(specular); }}\n"
        "    default: {{ }}\n"
        "  }}\n"
        "  return total + select(vec3(0.0), vec3(specular), k > 0.5) * PI;\n"
        "}}\n",
        n);
    ++n;
  }
  s += "@vertex\nfn vs_main(@builtin(vertex_index) index: u32, @location(0) position: vec3<f32>) "
       "-> VertexOut {\n"
       "  var out: VertexOut;\n"
       "  out.position = camera.view_proj * vec4(position, 1.0);\n"
       "  out.uv = vec2(f32(index & 1u), f32(index >> 1u));\n"
       "  out.normal = normalize(position);\n"
       "  out.id = index;\n"
       "  return out;\n}\n"
       "@fragment\nfn fs_main(in: VertexOut) -> @location(0) vec4<f32> {\n"
       "  let base = textureSample(albedo, linear_sampler, in.uv);\n"
       "  var lit = vec3<f32>(0.0);\n";
  // Calls about eight helpers spread over all of them; `max(1, …)` keeps the step above zero when
  // n < 8. With n = 81 the step is 10, so it calls helpers 0, 10, …, 80, nine calls.
  for (int i = 0; i < n; i += std::max(1, n / 8))
    s += fmt::format("  lit += helper_{}(in.position.xyz, in.normal, base.a);\n", i);
  // With n = 81 the text reaches 1969 + 9 (vs_main) + 4 + 9 calls + these 8 lines = 1999, and the
  // padding adds the last line.
  s += "  return vec4(base.rgb * lit, base.a);\n}\n"
       "@compute @workgroup_size(64)\nfn count_lights(@builtin(global_invocation_id) id: "
       "vec3<u32>) {\n"
       "  if (id.x < arrayLength(&counters)) {\n"
       "    atomicAdd(&counters[id.x], lights.count);\n"
       "  }\n"
       "}\n";
  while (lines() < target_lines) s += "// padding\n";
  return s;
}

// The text is built once, on the first call, and shared by every benchmark that uses it, so
// generating it is never timed.
const std::string& program() {
  static const std::string text = generate_program(2000);
  return text;
}

// A text dense in tokens, as public shaders with constant tables and unrolled arithmetic are:
// a table of vectors, then helpers made of long expressions, about `target_bytes` in all.
std::string generate_token_heavy(size_t target_bytes) {
  std::string s =
      "@group(0) @binding(0) var<storage, read_write> data: array<vec4f>;\n"
      "const TABLE = array<vec4f, 96>(\n";
  // A fixed-seed linear congruential generator, so each run writes the same text; the state wraps
  // modulo 2^32, and its top 24 bits divided by 2^24 give a value in [0, 1).
  uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
  };
  // Writes exactly 96 rows, the length declared in the array's type; the two must change together.
  for (int i = 0; i < 96; ++i)
    s += fmt::format("  vec4f({:.5f}, {:.5f}, {:.5f}, {:.5f}),\n", next(), next(), next(), next());
  s += ");\n";
  int n = 0;
  // Adds helpers until the text is within 600 bytes of the target; the last helper and `main` can
  // still push it past, so the size is only about `target_bytes`.
  while (s.size() + 600 < target_bytes) {
    s += fmt::format("fn blend_{}(p: vec4f, q: vec4f) -> vec4f {{\n", n);
    s += "  var a = p * 1.5 + q * -0.25 + vec4f(0.125, 0.5, 0.75, 1.0);\n";
    for (int k = 0; k < 6; ++k)
      s += fmt::format(
          "  a = a * a.yzwx + TABLE[{}] * (q.x - a.z) / (1.0 + abs(a.w)) - vec4f({:.4f}, {:.4f}, "
          "a.x * {:.3f}, q.w);\n",
          (n * 7 + k * 13) % 96, next(), next(), next());
    s += "  return clamp(a, vec4f(-4.0), vec4f(4.0));\n}\n";
    ++n;
  }
  s += "@compute @workgroup_size(64)\nfn main(@builtin(global_invocation_id) id: vec3u) {\n"
       "  if (id.x >= arrayLength(&data)) {\n    return;\n  }\n"
       "  var v = data[id.x];\n";
  // main calls every blend_ function in order, each with one row of TABLE.
  for (int i = 0; i < n; ++i) s += fmt::format("  v = blend_{}(v, TABLE[{}]);\n", i, i % 96);
  s += "  data[id.x] = v;\n}\n";
  return s;
}

const std::string& token_heavy() {
  // A target of 25 × 1024 = 25600 bytes.
  static const std::string text = generate_token_heavy(25 * 1024);
  return text;
}

// `source` is called once, before the timed loop, so only `check` is measured.
void BM_Check(benchmark::State& state, const std::string& (*source)()) {
  const std::string& text = source();
  for (auto _ : state) {
    auto checked = qm_wgsl::check(text);
    // On a failed check the run is skipped with the checker's message and no byte rate is
    // reported.
    if (!checked) {
      state.SkipWithError(checked.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize(checked);
  }
  // Gives a rate in bytes per second from the iterations run times the text's size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Check, program_2000_lines, program)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Check, token_heavy_25kb, token_heavy)->Unit(benchmark::kMillisecond);

// The whole back end: check, write GLSL for each of the three entry points, compile to SPIR-V.
void BM_Translate(benchmark::State& state) {
  const std::string& text = program();
  for (auto _ : state) {
    auto out = qm_wgsl::compile_wgsl(text);
    if (!out) {
      state.SkipWithError(out.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  // A fixed label; it matches only while program() is built from 2000 lines.
  state.counters["lines"] = 2000;
}
BENCHMARK(BM_Translate)->Unit(benchmark::kMillisecond);

// From WGSL text to a compute pipeline ready to dispatch, on the first adapter.
void BM_WgslToPipeline(benchmark::State& state) {
  auto instance = qm_gpu::Instance::create({});
  // Without an instance, adapter or device the benchmark is skipped, not failed.
  if (!instance) return state.SkipWithError("no GPU instance");
  auto adapter = instance->request_adapter();
  if (!adapter) return state.SkipWithError("no GPU adapter");
  auto device = adapter->request_device({.label = "bench"});
  if (!device) return state.SkipWithError("no GPU device");
  using namespace qm_gpu;
  // Builds one buffer entry visible to the compute stage.
  auto entry = [](std::uint32_t binding, BufferBindingType type) {
    return BindGroupLayoutEntry{.binding = binding,
                                .visibility = ShaderStage::Compute,
                                .type = BufferBindingLayout{.type = type}};
  };
  // Group 0 holds only binding 1 (lights) and group 2 binding 0 (counters), the two buffers
  // count_lights reads and writes; group 1 is empty but present so that the counters keep group
  // index 2.
  PipelineLayout layout = device->create_pipeline_layout(
      {.bind_group_layouts = {
           device->create_bind_group_layout(
               {.entries = {entry(1, BufferBindingType::ReadOnlyStorage)}}),
           device->create_bind_group_layout({}),
           device->create_bind_group_layout({.entries = {entry(0, BufferBindingType::Storage)}})}});
  const std::string& text = program();
  for (auto _ : state) {
    // The scope covers both the module and the pipeline, so a validation error from either is
    // caught in the same iteration.
    device->push_error_scope(ErrorFilter::Validation);
    ShaderModule module =
        device->create_shader_module({.label = "bench", .source = WgslSource{text}});
    ComputePipeline pipeline = device->create_compute_pipeline(
        {.layout = layout, .module = module, .entry_point = "count_lights"});
    if (auto error = device->pop_error_scope())
      return state.SkipWithError(error->to_string().c_str());
    benchmark::DoNotOptimize(pipeline);
  }
}
BENCHMARK(BM_WgslToPipeline)->Unit(benchmark::kMillisecond);

// Runs node with an argument vector (no shell) and gives its standard output.
std::string run_node(const std::vector<std::string>& args) {
  // On success, fds[0] is the read end and fds[1] the write end.
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output goes into the pipe; both original ends are closed so only the
    // duplicate stays open.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv takes args[0] as a path and does no PATH search; the pointers stay valid because the
    // child does nothing else before exec.
    execv(argv[0], argv.data());
    // Reached only if exec failed; _exit leaves without running the process's exit handlers or
    // flushing its buffers.
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file after the child
  // exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // Output is returned only on exit status 0; any other end gives an empty string.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

void BM_CheckBesideIndependent(benchmark::State& state, const std::string& (*source)()) {
  const std::string& text = source();
  const auto path =
      std::filesystem::temp_directory_path() / fmt::format("qm_wgsl_bench_{}.wgsl", getpid());
  // The temporary stream is flushed and closed at the end of this statement, before node reads the
  // file.
  std::ofstream(path) << text;
  for (auto _ : state) {
    // As the independent validator is timed: the fastest of fifteen runs after two unmeasured
    // ones, since other processes on the machine can slow a run down but never speed it up.
    std::vector<double> ours_us;
    // Seventeen runs; the first two (i < 2) are not kept, leaving fifteen samples.
    for (int i = 0; i < 17; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto checked = qm_wgsl::check(text);
      benchmark::DoNotOptimize(checked);
      if (i >= 2)
        ours_us.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                .count());
    }
    // After sorting, ours_us[0] is the fastest run.
    std::sort(ours_us.begin(), ours_us.end());
    const std::string out = run_node({QM_NODE_PATH, QM_WGSL_CHECK_SCRIPT, "--time", path.string()});
    // An empty output, from a failed or non-zero-exit node run, has no key, so it leads to the
    // skip below.
    const auto at = out.find("\"dawn_us\":");
    if (at == std::string::npos) {
      state.SkipWithError("the independent validator could not be timed (is ./dev.sh setup done?)");
      break;
    }
    // Skips the 10 characters of `"dawn_us":` and parses the number after them.
    const double dawn_us = std::stod(out.substr(at + 10));
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["ours_us"] = ours_us[0];
    state.counters["webgpu_us"] = dawn_us;
    // For example, 3000 µs against 1500 µs gives 2.0.
    state.counters["webgpu_over_ours"] = dawn_us / ours_us[0];
  }
  // Also runs after the break on a failed timing.
  std::filesystem::remove(path);
}
// One iteration is enough: it already holds seventeen checks and one validator run, and its
// results are reported through the counters.
BENCHMARK_CAPTURE(BM_CheckBesideIndependent, program_2000_lines, program)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CheckBesideIndependent, token_heavy_25kb, token_heavy)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
