// WGSL to SPIR-V: every translated module passes spirv-val, and the GLSL keeps WGSL's
// semantics where the languages differ.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wgsl/tests/seeds.hpp"
#include "platform/wgsl/tests/spirv_val.hpp"
#include "platform/wgsl/translate.hpp"

namespace qm_wgsl {
namespace {

// Every module the checker accepts translates to SPIR-V that spirv-val accepts, or is refused
// by one of the translator's deliberate messages: GLSL that does not compile is always a fault
// of the translator. Checked over every valid case of the front end's corpus (some of which have
// no entry point), the translator's own seeds (fuzz/translate_seeds) and the GPU tests' shaders;
// the last two were written to be translated, so they must be.
class TranslateSeed : public ::testing::TestWithParam<std::string> {};

TEST_P(TranslateSeed, TranslatesOrIsRefusedOnPurpose) {
  const std::string name = qm_wgsl::seeds::seed_name(GetParam());
  auto out = compile_wgsl(qm_wgsl::seeds::read_seed(GetParam()));
  if (!out) {
    ASSERT_EQ(out.error().kind, TranslateFailure::Unsupported) << out.error().to_string();
    EXPECT_TRUE(name.starts_with("valid_"))
        << "a seed written to be translated is refused: " << out.error().to_string();
    return;
  }
  if (!name.starts_with("valid_")) {
    EXPECT_FALSE(out->empty());
  }
  for (const auto& e : *out) EXPECT_EQ(spirv_val(e.words), "") << e.name;
}

INSTANTIATE_TEST_SUITE_P(Seeds, TranslateSeed, ::testing::ValuesIn(qm_wgsl::seeds::seed_files()),
                         [](const auto& p) { return qm_wgsl::seeds::seed_name(p.param); });

TEST(TranslateGlsl, IdentifiersAreEscapedAndKeepWgslMeaning) {
  auto checked =
      check(qm_wgsl::seeds::read_seed(QM_WGSL_SEEDS_DIR "/clashing_names_and_control_flow.wgsl"));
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
  EXPECT_THAT(
      *glsl,
      ::testing::HasSubstr(
          "float ma;\n  uint qm_pad0;\n  uint qm_pad1;\n  uint qm_pad2;\n  vec2 mb;\n  uint mc;\n"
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
    EXPECT_THAT(*glsl,
                ::testing::HasSubstr("layout(location = 0) noperspective " + dir + " float"));
    EXPECT_THAT(*glsl, ::testing::HasSubstr("layout(location = 1) centroid " + dir + " vec2"));
    EXPECT_THAT(
        *glsl, ::testing::HasSubstr("layout(location = 2) noperspective sample " + dir + " float"));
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
  EXPECT_THAT(late.error().to_string(),
              ::testing::HasSubstr("reads override 'twice', whose default is computed"));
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
  EXPECT_THAT(*glsl,
              ::testing::HasSubstr("layout(constant_id = 2000) const uint qm_len2000 = 1u;"));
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

// GLSL sizes arrays by specialization-constant expressions only: a workgroup array whose count
// needs more (a division, an override whose default is computed) is refused by name.
TEST(TranslateGlsl, OverrideSizedArraysGlslCannotSizeAreRefused) {
  for (const char* count : {"n / 2u", "m"}) {
    const std::string source = fmt::format(R"(
override n: u32 = 8u;
override m: u32 = n * 2u;
var<workgroup> w: array<u32, {}>;
@compute @workgroup_size(1) fn main() {{ w[0] = 1u; }}
)",
                                           count);
    auto out = compile_wgsl(source);
    ASSERT_FALSE(out) << count;
    EXPECT_EQ(out.error().kind, TranslateFailure::Unsupported) << out.error().to_string();
    EXPECT_THAT(out.error().to_string(),
                ::testing::HasSubstr(fmt::format("the element count of array<u32, {}>", count)));
  }
}

}  // namespace
}  // namespace qm_wgsl
