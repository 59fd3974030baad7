// WGSL to SPIR-V: every translated module passes spirv-val, and the GLSL keeps WGSL's
// semantics where the languages differ.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wgsl/tests/seeds.hpp"
#include "platform/wgsl/translate.hpp"

namespace qm_wgsl {
namespace {

// spirv-val's verdict on `words` ("" when valid).
std::string spirv_val(const std::vector<uint32_t>& words) {
  const auto path = std::filesystem::temp_directory_path() / ("qm_wgsl_" + std::to_string(getpid()) + ".spv");
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(QM_SPIRV_VAL_PATH, QM_SPIRV_VAL_PATH, "--target-env", "vulkan1.3", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t got;
  while ((got = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove(path);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return out.empty() ? "spirv-val failed" : out;
}

struct Case {
  const char* name;
  const char* source;
};

const Case kCases[] = {
    {"IntegerEdgeCases", R"(
@group(0) @binding(0) var<storage, read_write> data: array<vec2<i32>>;
@compute @workgroup_size(8)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let p = data[id.x];
  let u = bitcast<vec2<u32>>(p);
  data[id.x] = vec2(p.x / p.y, p.x % p.y) + (p << u) + (p >> u) + bitcast<vec2<i32>>(u / u.yx + u % u.yx);
  var q = p;
  q.x /= 3;
  q %= vec2(0, -1);
  q <<= vec2(33u);
  data[id.x + 1u] = q;
})"},
    {"ConversionsAndFloats", R"(
struct Numbers { f: vec4<f32>, i: vec4<i32>, u: vec4<u32>, s: f32, }
@group(1) @binding(3) var<storage, read_write> n: Numbers;
@compute @workgroup_size(1)
fn main() {
  n.i = vec4<i32>(n.f);
  n.u = vec4<u32>(n.f) + u32(n.s);
  n.s = n.s % 1.5 + smoothstep(1.0, 0.0, n.s) + select(0.0, 1.0, n.s > 2.0);
  n.f = n.f % vec4(2.0);
})"},
    {"AtomicsBarriersWorkgroupMemory", R"(
struct Totals { count: atomic<u32>, low: atomic<i32>, }
@group(0) @binding(0) var<storage, read_write> totals: Totals;
var<workgroup> tile: array<u32, 64>;
var<workgroup> flag: atomic<u32>;
var<private> seen: u32 = 7u;
@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) li: u32) {
  tile[li] = li;
  workgroupBarrier();
  let v = tile[(li + 1u) % 64u] + atomicLoad(&flag) + seen;
  atomicAdd(&totals.count, v);
  atomicMin(&totals.low, i32(v));
  atomicStore(&flag, 1u);
  storageBarrier();
})"},
    {"ClashingNamesAndControlFlow", R"(
struct input { output: f32, gl_x: u32, a__b: i32, }
@group(0) @binding(0) var<storage, read_write> main: array<input, 4>;
fn float(half: ptr<function, i32>, sample: u32) -> i32 {
  var r = 0;
  for (var i = 0; i < 10; i++) {
    if (i == 2) { continue; }
    switch (sample) {
      case 1u, 2u: { r += i; }
      default: { break; }
    }
    if (r > 20) { break; }
  }
  loop {
    r -= 1;
    continuing { break if r < 5; }
  }
  while (r < 8) { r++; }
  *half = r;
  return r;
}
@compute @workgroup_size(1)
fn entry() {
  var half = 0;
  let e = &main[1];
  (*e).a__b = float(&half, main[0].gl_x) + half;
  main[2].output = f32(main[3].gl_x);
})"},
    {"BindingArraysIndexedNonUniformly", R"(
@group(0) @binding(0) var images: binding_array<texture_2d<f32>, 8>;
@group(0) @binding(1) var linear: sampler;
@group(0) @binding(2) var shadow: texture_depth_2d;
@group(0) @binding(3) var shadow_sampler: sampler_comparison;
@group(0) @binding(4) var samples: texture_multisampled_2d<f32>;
struct In { @location(0) uv: vec2<f32>, @location(1) @interpolate(flat) which: u32, }
@fragment
fn fs(in: In, @builtin(position) at: vec4<f32>) -> @location(0) vec4<f32> {
  if (in.uv.x < 0.0) { discard; }
  let c = textureSample(images[in.which], linear, in.uv);
  let lit = textureSampleCompare(shadow, shadow_sampler, in.uv, 0.5);
  let ms = textureLoad(samples, vec2<i32>(at.xy), 3);
  return c * lit + ms + vec4(f32(textureDimensions(images[2]).x));
}
@vertex
fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  return vec4(f32(v & 1u), f32(v >> 1u), 0.0, 1.0);
})"},
    {"NestedStructsWithSizeAndAlign", R"(
struct Inner { a: f32, @align(16) b: vec2<f32>, @size(12) c: u32, d: f32, }
struct Outer { x: u32, inner: Inner, @size(20) y: u32, arr: array<Inner, 2>, z: f32, }
struct Wrap { pre: f32, o: Outer, }
@group(0) @binding(0) var<storage, read_write> src: array<Outer>;
@group(0) @binding(1) var<uniform> uni: Wrap;
@compute @workgroup_size(1)
fn main() {
  var local: Outer;
  local.arr[1] = Inner(1.0, vec2(2.0), 3u, uni.o.z);
  src[0] = local;
  src[1].inner = uni.o.arr[0];
})"},
    {"CompareExchangeUniformLoadContinueInSwitch", R"(
struct Slots { a: atomic<u32>, b: atomic<i32>, }
@group(0) @binding(0) var<storage, read_write> slots: Slots;
var<workgroup> shared_value: array<u32, 4>;
var<workgroup> counter: atomic<i32>;
@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) li: u32) {
  let r = atomicCompareExchangeWeak(&slots.a, 0u, li);
  let q = atomicCompareExchangeWeak(&counter, 1, 2);
  let s = atomicCompareExchangeWeak(&slots.b, q.old_value, select(0, 1, r.exchanged));
  shared_value[li] = r.old_value;
  let all = workgroupUniformLoad(&shared_value);
  var n = 0u;
  while (n < all[2]) {
    switch (n) {
      case 3u: { n += 2u; continue; }
      default: { }
    }
    n++;
  }
  if (s.exchanged) { atomicStore(&slots.a, n); }
})"},
    {"OverridesAsSpecializationConstants", R"(
@id(1000) override gain: f32 = 1.5;
override bias: i32;
override on = true;
override later = chained + 1u;
override chained: u32 = u32(bias) * 2u;
override width: u32;
@group(0) @binding(0) var<storage, read_write> out: array<f32>;
@compute @workgroup_size(width, 2)
fn main(@builtin(local_invocation_index) li: u32) {
  if (on) { out[li] = gain * f32(later) + f32(bias / 2); }
}
@fragment fn fs() -> @location(0) vec4<f32> { return vec4(gain); }
)"},
    {"PointerParametersInEveryAddressSpace", R"(
struct Cell { value: i32, hits: atomic<u32>, grid: array<vec4<f32>, 3>, }
@group(0) @binding(0) var<storage, read_write> cells: array<Cell>;
@group(0) @binding(1) var<uniform> params: array<vec4<f32>, 4>;
var<workgroup> tile: array<array<f32, 8>, 8>;
var<private> seen: vec4<f32>;
fn corner(p: ptr<storage, vec4<f32>, read_write>, q: ptr<uniform, vec4<f32>>, w: ptr<workgroup, f32>) -> f32 {
  (*p)[1] = (*q).y + *w;
  return (*p).x;
}
fn row(r: ptr<workgroup, array<f32, 8>>, s: ptr<private, vec4<f32>>, c: ptr<storage, Cell, read_write>, i: u32) -> f32 {
  (*s).z = (*r)[i];
  let g = &(*c).grid[i];
  let w = &(*r)[i + 1u];
  let q = &params[i];
  return corner(g, q, w);
}
@compute @workgroup_size(8, 8)
fn main(@builtin(local_invocation_id) id: vec3<u32>) {
  tile[id.x][id.y] = f32(id.x);
  workgroupBarrier();
  let r = &tile[id.y];
  let c = &cells[id.x];
  let r2 = &tile[2];
  let c0 = &cells[0];
  let v = row(r, &seen, c, id.x) + row(r2, &seen, c0, 1u);
  cells[id.x].value = i32(v + seen.z);
})"},
    {"CubeAnd3dTexturesWithOffsetsAndComparisons", R"(
@group(0) @binding(0) var sky: texture_cube<f32>;
@group(0) @binding(1) var skies: texture_cube_array<f32>;
@group(0) @binding(2) var volume: texture_3d<u32>;
@group(0) @binding(3) var shadow_cube: texture_depth_cube;
@group(0) @binding(4) var shadow_layers: texture_depth_2d_array;
@group(0) @binding(5) var flat_image: texture_2d<i32>;
@group(0) @binding(6) var s: sampler;
@group(0) @binding(7) var c: sampler_comparison;
@group(0) @binding(8) var image: texture_2d<f32>;
@fragment
fn fs(@location(0) dir: vec3<f32>) -> @location(0) vec4<f32> {
  let a = textureSample(sky, s, dir) + textureSampleLevel(skies, s, dir, 2, 1.0) + textureGather(1, sky, s, dir);
  let b = vec4<f32>(textureLoad(volume, vec3<i32>(dir * 4.0), 1)) + vec4<f32>(textureGather(0, flat_image, s, dir.xy, vec2(-1, 2)));
  let d = textureSampleCompare(shadow_cube, c, dir, 0.5) + textureSampleCompareLevel(shadow_cube, c, dir, 0.5)
        + textureSampleCompare(shadow_layers, c, dir.xy, 3, 0.5, vec2(1, 0)) + textureSampleCompareLevel(shadow_layers, c, dir.xy, 1u, 0.5)
        + textureGatherCompare(shadow_cube, c, dir, 0.5).y + textureGatherCompare(shadow_layers, c, dir.xy, 2, 0.5, vec2(0, 1)).w
        + textureGather(shadow_cube, s, dir).z;
  let e = textureSample(image, s, dir.xy, vec2(2, -2)) + textureSampleBias(image, s, dir.xy, 0.5, vec2(1, 1))
        + textureSampleGrad(image, s, dir.xy, vec2(0.1), vec2(0.1), vec2(-3, 3));
  return a + b + e + vec4(d);
})"},
    {"StorageTexturesOfEveryShape", R"(
@group(0) @binding(0) var a: texture_storage_2d<rgba16float, write>;
@group(0) @binding(1) var b: texture_storage_2d_array<rgba32sint, read>;
@group(0) @binding(2) var c: texture_storage_3d<rg32uint, read_write>;
@group(0) @binding(3) var d: texture_storage_2d<rgba8snorm, read_write>;
@compute @workgroup_size(2, 2, 2)
fn main(@builtin(global_invocation_id) id: vec3<u32>) {
  let layer = textureLoad(b, id.xy, id.z);
  textureStore(a, vec2<i32>(id.xy), vec4<f32>(layer) * 0.5);
  let cell = textureLoad(c, id);
  textureStore(c, id, cell + vec4(textureDimensions(c), textureNumLayers(b)));
  textureStore(d, id.xy, textureLoad(d, id.yx) + vec4(f32(textureDimensions(a).x)));
  textureBarrier();
})"},
    {"OneDimensionalTextures", R"(
@group(0) @binding(0) var ramp: texture_1d<f32>;
@group(0) @binding(1) var ids: texture_1d<u32>;
@group(0) @binding(2) var linear: sampler;
@group(0) @binding(3) var<storage, read_write> out: array<vec4<f32>, 4>;
@compute @workgroup_size(1)
fn main() {
  out[0] = textureLoad(ramp, 3, 0) + textureLoad(ramp, i32(out[1].x), 1u);
  out[1] = vec4<f32>(textureLoad(ids, 7u, 0));
  out[2] = vec4(f32(textureDimensions(ramp)), f32(textureDimensions(ids, 1)), f32(textureNumLevels(ramp)), 0.0);
}
@fragment
fn shade(@location(0) x: f32) -> @location(0) vec4<f32> {
  return textureSample(ramp, linear, x) + textureSampleLevel(ramp, linear, x, 1.5);
})"},
    {"UnsizedBindingArrays", R"(
@group(0) @binding(0) var fixed_set: binding_array<texture_2d<f32>, 4>;
@group(1) @binding(2) var images: binding_array<texture_2d<f32>>;
@group(1) @binding(3) var lookups: binding_array<sampler>;
@group(2) @binding(0) var unused: binding_array<texture_2d<u32>>;
@group(1) @binding(4) var counts: binding_array<texture_2d<u32>>;
fn pick(i: u32, uv: vec2<f32>) -> vec4<f32> { return textureSample(images[i], lookups[i + 1u], uv); }
@fragment
fn fs(@location(0) uv: vec2<f32>, @location(1) @interpolate(flat) which: u32) -> @location(0) vec4<f32> {
  let n = textureLoad(counts[which], vec2(0, 0), 0).x;
  return pick(which, uv) + textureSample(images[7], lookups[0], uv) + textureSample(fixed_set[which], lookups[which], uv) +
         vec4(f32(n + textureDimensions(images[which]).x));
}
@vertex
fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  return vec4(f32(v & 1u), f32(v >> 1u), 0.0, 1.0);
})"},
    {"SplittingQuantizingAndPackedBytes", R"(
struct Out { f: vec4<f32>, e: vec4<i32>, u: u32, i: i32, }
@group(0) @binding(0) var<storage, read_write> o: Out;
fn parts(x: vec3<f32>) -> vec3<f32> { let r = modf(x); return r.whole; }
@compute @workgroup_size(1)
fn main() {
  let m = modf(o.f.x);
  let v = frexp(o.f);
  let w = parts(o.f.xyz);
  o.f = vec4(m.fract, m.whole, w.y, quantizeToF16(o.f.w)) + v.fract + quantizeToF16(o.f);
  o.e = v.exp + unpack4xI8(o.u) + vec4<i32>(unpack4xU8(o.u)) + frexp(o.f.xy).exp.xyxy;
  o.u = pack4xI8(o.e) + pack4xU8Clamp(vec4<u32>(o.e)) + pack4xI8Clamp(o.e) + pack4xU8(vec4<u32>(o.e)) + dot4U8Packed(o.u, 7u);
  o.i = dot4I8Packed(o.u, 0xff01ff01u) + i32(modf(vec2(1.5)).whole.x);
})"},
};

class Translate : public ::testing::TestWithParam<Case> {};

TEST_P(Translate, EveryEntryPointPassesSpirvVal) {
  auto out = compile_wgsl(GetParam().source);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_FALSE(out->empty());
  for (const auto& e : *out) EXPECT_EQ(spirv_val(e.words), "") << e.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, Translate, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Every seed shader (these tests' and the GPU tests' shaders, the front end's valid cases)
// translates and passes spirv-val.
class TranslateSeed : public ::testing::TestWithParam<std::string> {};

TEST_P(TranslateSeed, EveryEntryPointPassesSpirvVal) {
  auto out = compile_wgsl(qm_wgsl::seeds::read_seed(GetParam()));
  ASSERT_TRUE(out) << out.error().to_string();
  for (const auto& e : *out) EXPECT_EQ(spirv_val(e.words), "") << e.name;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TranslateSeed, ::testing::ValuesIn(qm_wgsl::seeds::seed_files()),
                         [](const auto& p) { return qm_wgsl::seeds::seed_name(p.param); });

TEST(TranslateGlsl, IdentifiersAreEscapedAndKeepWgslMeaning) {
  auto checked = check(kCases[3].source);
  ASSERT_TRUE(checked) << checked.error().to_string();
  const Decl* entry = nullptr;
  for (const Decl* d : checked->module->decls)
    if (d->stage == ShaderStage::Compute) entry = d;
  auto glsl = write_glsl(*checked->module, *entry);
  ASSERT_TRUE(glsl) << glsl.error().to_string();
  // No user name reaches GLSL unprefixed, and no double underscore survives.
  EXPECT_THAT(*glsl, ::testing::Not(::testing::HasSubstr("__")));
  EXPECT_THAT(*glsl, ::testing::HasSubstr("int ma_0_0b;"));
  EXPECT_THAT(*glsl, ::testing::HasSubstr("int ffloat(inout int lhalf, uint lsample)"));
  EXPECT_THAT(*glsl, ::testing::HasSubstr("uint mgl_0x;"));
}

TEST(TranslateGlsl, PaddingMembersPutNestedMembersAtTheirWgslOffsets) {
  auto checked = check(R"(
struct Inner { a: f32, @align(16) b: vec2<f32>, @size(12) c: u32, d: f32, }
@group(0) @binding(0) var<storage, read_write> data: array<Inner>;
@compute @workgroup_size(1)
fn main() { data[0].d = data[1].a; }
)");
  ASSERT_TRUE(checked) << checked.error().to_string();
  auto glsl = write_glsl(*checked->module, *checked->module->decls.back());
  ASSERT_TRUE(glsl) << glsl.error().to_string();
  // a@0, three words to b@16, c@24, two words to d@36, two words to the size of 48.
  EXPECT_THAT(*glsl, ::testing::HasSubstr("float ma;\n  uint qm_pad0;\n  uint qm_pad1;\n  uint qm_pad2;\n  vec2 mb;\n  uint mc;\n"
                                          "  uint qm_pad3;\n  uint qm_pad4;\n  float md;\n  uint qm_pad5;\n  uint qm_pad6;\n};"));
}

TEST(TranslateGlsl, LayoutsGlslCannotExpressAreRefused) {
  // std140 gives a two-row matrix 16-byte columns, WGSL 8.
  auto matrix = compile_wgsl(R"(
struct U { m: mat2x2<f32>, }
@group(0) @binding(0) var<uniform> u: U;
@group(0) @binding(1) var<storage, read_write> out: vec2<f32>;
@compute @workgroup_size(1)
fn main() { out = u.m[1]; }
)");
  ASSERT_FALSE(matrix);
  EXPECT_THAT(matrix.error().to_string(), ::testing::HasSubstr("std140"));
  // One struct in a storage and a uniform buffer whose paddings would differ.
  auto both = compile_wgsl(R"(
struct S { a: f32, }
struct T { s: S, @align(16) b: f32, }
struct V { t: T, }
@group(0) @binding(0) var<uniform> u: V;
@group(0) @binding(1) var<storage, read_write> out: array<T, 2>;
@compute @workgroup_size(1)
fn main() { out[1] = u.t; }
)");
  ASSERT_FALSE(both);
  EXPECT_THAT(both.error().to_string(), ::testing::HasSubstr("laid out differently"));
}

TEST(TranslateGlsl, InterpolationQualifiersReachBothStages) {
  const char* source = R"(
struct V {
  @builtin(position) p: vec4<f32>,
  @location(0) @interpolate(linear) a: f32,
  @location(1) @interpolate(perspective, centroid) b: vec2<f32>,
  @location(2) @interpolate(linear, sample) c: f32,
  @location(3) @interpolate(flat, either) d: vec4<f32>,
  @location(4) @interpolate(flat) e: u32,
}
@vertex fn vs() -> V { return V(vec4(0.0), 1.0, vec2(2.0), 3.0, vec4(4.0), 5u); }
@fragment fn fs(v: V) -> @location(0) vec4<f32> { return vec4(v.a, v.b, v.c) + v.d + f32(v.e); }
)";
  auto checked = check(source);
  ASSERT_TRUE(checked) << checked.error().to_string();
  for (const Decl* d : checked->module->decls) {
    if (d->stage == ShaderStage::None) continue;
    auto glsl = write_glsl(*checked->module, *d);
    ASSERT_TRUE(glsl) << glsl.error().to_string();
    const std::string dir = d->stage == ShaderStage::Vertex ? "out" : "in";
    EXPECT_THAT(*glsl, ::testing::HasSubstr("layout(location = 0) noperspective " + dir + " float"));
    EXPECT_THAT(*glsl, ::testing::HasSubstr("layout(location = 1) centroid " + dir + " vec2"));
    EXPECT_THAT(*glsl, ::testing::HasSubstr("layout(location = 2) noperspective sample " + dir + " float"));
    EXPECT_THAT(*glsl, ::testing::HasSubstr("layout(location = 3) flat " + dir + " vec4"));
    EXPECT_THAT(*glsl, ::testing::HasSubstr("layout(location = 4) flat " + dir + " uint"));
  }
  auto out = compile_wgsl(source);
  ASSERT_TRUE(out) << out.error().to_string();
  for (const auto& e : *out) EXPECT_EQ(spirv_val(e.words), "") << e.name;
}

TEST(TranslateGlsl, OverridesAreNumberedAndKeyedAsPipelinesSetThem) {
  auto out = compile_wgsl(R"(
@id(1000) override gain: f32 = 1.5;
override bias: i32;
override twice = bias * 2;
override unused: u32;
@compute @workgroup_size(1)
fn main() { _ = gain * f32(twice); }
)");
  ASSERT_TRUE(out) << out.error().to_string();
  const auto& o = (*out)[0].overrides;
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].key, "1000");
  EXPECT_EQ(o[1].key, "bias");
  EXPECT_EQ(o[2].key, "twice");
  EXPECT_EQ(o[0].value_id, 0u);
  EXPECT_EQ(o[2].value_id, 4u);
  EXPECT_FALSE(o[0].given_id);
  EXPECT_EQ(o[2].given_id, 5u);
  EXPECT_TRUE(o[1].used && !o[1].has_default);  // read through twice's default
  EXPECT_FALSE(o[3].used);
  EXPECT_EQ(o[1].type, TypeKind::I32);
}

TEST(TranslateGlsl, PrivateVariablesMayStartFromOverrides) {
  auto out = compile_wgsl(R"(
override n: i32 = 4;
override m: i32;
var<private> p: i32 = n * m;
@group(0) @binding(0) var<storage, read_write> r: i32;
@compute @workgroup_size(1)
fn main() { r = p; }
)");
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(spirv_val((*out)[0].words), "");
  const auto& o = (*out)[0].overrides;
  ASSERT_EQ(o.size(), 2u);
  EXPECT_TRUE(o[0].used && o[1].used);  // read only through p's initialiser
  // A computed default is set at the start of main, after the initialiser would read it.
  auto late = compile_wgsl(R"(
override n: i32 = 4;
override twice = n * 2;
var<private> p: i32 = twice;
@group(0) @binding(0) var<storage, read_write> r: i32;
@compute @workgroup_size(1)
fn main() { r = p; }
)");
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().to_string(), ::testing::HasSubstr("reads override 'twice', whose default is computed"));
}

TEST(TranslateGlsl, UnsizedBindingArraysTakeTheirLengthFromAConstant) {
  auto out = compile_wgsl(R"(
@group(0) @binding(0) var before: binding_array<texture_2d<f32>>;
@group(1) @binding(5) var images: binding_array<texture_2d<f32>>;
@group(1) @binding(6) var counts: binding_array<texture_2d<u32>>;
@group(1) @binding(7) var<storage, read_write> out: array<vec4<f32>, 2>;
fn load(i: u32) -> vec4<f32> { return textureLoad(images[i], vec2(0), 0); }
@compute @workgroup_size(1) fn first() { out[0] = load(3u); }
@compute @workgroup_size(1) fn second() { out[1] = vec4<f32>(textureLoad(counts[9], vec2(0), 0)) + textureLoad(images[0], vec2(0), 0); }
)");
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 2u);
  auto same = [](const BindingArrayLength& l, uint32_t g, uint32_t b, uint32_t id) {
    return l.group == g && l.binding == b && l.constant_id == id;
  };
  // Numbered by declaration, over the module; each entry point lists only what it reads.
  ASSERT_EQ((*out)[0].binding_array_lengths.size(), 1u);
  EXPECT_TRUE(same((*out)[0].binding_array_lengths[0], 1, 5, 2001));
  ASSERT_EQ((*out)[1].binding_array_lengths.size(), 2u);
  EXPECT_TRUE(same((*out)[1].binding_array_lengths[0], 1, 5, 2001));
  EXPECT_TRUE(same((*out)[1].binding_array_lengths[1], 1, 6, 2002));
  for (const auto& e : *out) EXPECT_EQ(spirv_val(e.words), "") << e.name;
  // Constant indices are clamped too: the length is known only to the pipeline.
  auto checked = check(R"(
@group(0) @binding(0) var images: binding_array<texture_2d<f32>>;
@group(0) @binding(1) var<storage, read_write> out: vec4<f32>;
@compute @workgroup_size(1) fn main() { out = textureLoad(images[9], vec2(0), 0); }
)");
  ASSERT_TRUE(checked) << checked.error().text;
  auto glsl = write_glsl(*checked->module, *checked->module->decls.back());
  ASSERT_TRUE(glsl) << glsl.error().to_string();
  EXPECT_THAT(*glsl, ::testing::HasSubstr("layout(constant_id = 2000) const uint qm_len2000 = 1u;"));
  EXPECT_THAT(*glsl, ::testing::HasSubstr("min(uint(9), qm_len2000 - 1u)"));
}

TEST(TranslateGlsl, UnsupportedFormsFailWithAMessageNotACrash) {
  auto out = compile_wgsl(R"(
@group(0) @binding(0) var t: texture_external;
@compute @workgroup_size(1) fn main() { _ = t; }
)");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().to_string(), ::testing::HasSubstr("texture_external"));
  auto bad = compile_wgsl("fn f( {");
  ASSERT_FALSE(bad);
}

}  // namespace
}  // namespace qm_wgsl
