// Every row of the builtin table, end to end: a call of it type checks in the stage WGSL allows
// and translates to SPIR-V that passes spirv-val, spelled as the row says; it is refused from
// other stages when WGSL limits it to one; and under non-uniform control flow it is refused
// exactly when WGSL needs uniform control flow.

#include <map>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/wgsl/builtins.hpp"
#include "platform/wgsl/tests/spirv_val.hpp"
#include "platform/wgsl/translate.hpp"

namespace qm_wgsl {
namespace {

// Run-time values of every shape the samples need, so that no call is folded away.
constexpr const char* kPrelude = R"(
struct Buf { counter: atomic<u32>, signed_counter: atomic<i32>, items: array<u32> }
@group(0) @binding(0) var<storage, read_write> buf: Buf;
@group(0) @binding(1) var t2: texture_2d<f32>;
@group(0) @binding(2) var s: sampler;
@group(0) @binding(3) var sc: sampler_comparison;
@group(0) @binding(4) var td: texture_depth_2d;
@group(0) @binding(5) var tms: texture_multisampled_2d<f32>;
@group(0) @binding(6) var t2a: texture_2d_array<f32>;
@group(0) @binding(7) var ts: texture_storage_2d<rgba8unorm, write>;
var<workgroup> shared_value: u32;
var<private> f: f32 = 0.5;
var<private> v: vec3f = vec3f(0.25, 0.5, 0.75);
var<private> v2: vec2f = vec2f(0.25, 0.5);
var<private> v4: vec4f = vec4f(0.25, 0.5, 0.75, 1.0);
var<private> i: i32 = -3;
var<private> u: u32 = 7u;
var<private> iv: vec3i = vec3i(1, -2, 3);
var<private> uv: vec3u = vec3u(1u, 2u, 3u);
var<private> iv4: vec4i = vec4i(1, -2, 3, -4);
var<private> uv4: vec4u = vec4u(1u, 2u, 300u, 4u);
var<private> m: mat3x3f = mat3x3f(1, 2, 3, 4, 5, 6, 7, 8, 10);
var<private> b: bool = true;
var<private> bv: vec3<bool> = vec3<bool>(true, false, true);
)";

struct Sample {
  const char* call;
  bool returns = true;  // false: a statement of its own
};

// One call of each builtin; a new row needs one here too.
const std::map<Builtin, Sample>& samples() {
  using B = Builtin;
  static const std::map<Builtin, Sample> m = {
      {B::Acos, {"acos(v)"}},
      {B::Acosh, {"acosh(v + 1.0)"}},
      {B::Asin, {"asin(v)"}},
      {B::Asinh, {"asinh(v)"}},
      {B::Atan, {"atan(v)"}},
      {B::Atanh, {"atanh(v)"}},
      {B::Ceil, {"ceil(v)"}},
      {B::Cos, {"cos(v)"}},
      {B::Cosh, {"cosh(v)"}},
      {B::Degrees, {"degrees(v)"}},
      {B::Exp, {"exp(v)"}},
      {B::Exp2, {"exp2(v)"}},
      {B::Floor, {"floor(v)"}},
      {B::Fract, {"fract(v)"}},
      {B::InverseSqrt, {"inverseSqrt(v)"}},
      {B::Log, {"log(v)"}},
      {B::Log2, {"log2(v)"}},
      {B::Radians, {"radians(v)"}},
      {B::Round, {"round(v)"}},
      {B::Saturate, {"saturate(v)"}},
      {B::Sin, {"sin(v)"}},
      {B::Sinh, {"sinh(v)"}},
      {B::Sqrt, {"sqrt(v)"}},
      {B::Tan, {"tan(v)"}},
      {B::Tanh, {"tanh(v)"}},
      {B::Trunc, {"trunc(v)"}},
      {B::Atan2, {"atan2(v, v)"}},
      {B::Pow, {"pow(v, v)"}},
      {B::Step, {"step(v, v)"}},
      {B::Smoothstep, {"smoothstep(v, v * 2.0, v)"}},
      {B::Fma, {"fma(v, v, v)"}},
      {B::Mix, {"mix(v, v, f)"}},
      {B::QuantizeToF16, {"quantizeToF16(v)"}},
      {B::Abs, {"abs(iv)"}},
      {B::Sign, {"sign(iv)"}},
      {B::Min, {"min(uv, uv)"}},
      {B::Max, {"max(i, i)"}},
      {B::Clamp, {"clamp(v, v, v)"}},
      {B::Dpdx, {"dpdx(f)"}},
      {B::DpdxCoarse, {"dpdxCoarse(v)"}},
      {B::DpdxFine, {"dpdxFine(f)"}},
      {B::Dpdy, {"dpdy(v2)"}},
      {B::DpdyCoarse, {"dpdyCoarse(f)"}},
      {B::DpdyFine, {"dpdyFine(v4)"}},
      {B::Fwidth, {"fwidth(f)"}},
      {B::FwidthCoarse, {"fwidthCoarse(v)"}},
      {B::FwidthFine, {"fwidthFine(f)"}},
      {B::CountLeadingZeros, {"countLeadingZeros(uv)"}},
      {B::CountOneBits, {"countOneBits(iv)"}},
      {B::CountTrailingZeros, {"countTrailingZeros(u)"}},
      {B::FirstLeadingBit, {"firstLeadingBit(iv)"}},
      {B::FirstTrailingBit, {"firstTrailingBit(uv)"}},
      {B::ReverseBits, {"reverseBits(i)"}},
      {B::ExtractBits, {"extractBits(iv, 1u, 3u)"}},
      {B::InsertBits, {"insertBits(uv, uv, 2u, 5u)"}},
      {B::Dot, {"dot(v, v)"}},
      {B::Cross, {"cross(v, v)"}},
      {B::Length, {"length(v)"}},
      {B::Distance, {"distance(v, v)"}},
      {B::Normalize, {"normalize(v)"}},
      {B::Reflect, {"reflect(v, v)"}},
      {B::FaceForward, {"faceForward(v, v, v)"}},
      {B::Refract, {"refract(v, v, f)"}},
      {B::Determinant, {"determinant(m)"}},
      {B::Transpose, {"transpose(m)"}},
      {B::All, {"all(bv)"}},
      {B::Any, {"any(bv)"}},
      {B::Select, {"select(v, v, bv)"}},
      {B::Ldexp, {"ldexp(v, iv)"}},
      {B::Modf, {"modf(v)"}},
      {B::Frexp, {"frexp(f)"}},
      {B::Bitcast, {"bitcast<vec3u>(v)"}},
      {B::Pack4x8snorm, {"pack4x8snorm(v4)"}},
      {B::Pack4x8unorm, {"pack4x8unorm(v4)"}},
      {B::Pack2x16snorm, {"pack2x16snorm(v2)"}},
      {B::Pack2x16unorm, {"pack2x16unorm(v2)"}},
      {B::Pack2x16float, {"pack2x16float(v2)"}},
      {B::Unpack4x8snorm, {"unpack4x8snorm(u)"}},
      {B::Unpack4x8unorm, {"unpack4x8unorm(u)"}},
      {B::Unpack2x16snorm, {"unpack2x16snorm(u)"}},
      {B::Unpack2x16unorm, {"unpack2x16unorm(u)"}},
      {B::Unpack2x16float, {"unpack2x16float(u)"}},
      {B::Pack4xI8, {"pack4xI8(iv4)"}},
      {B::Pack4xU8, {"pack4xU8(uv4)"}},
      {B::Pack4xI8Clamp, {"pack4xI8Clamp(iv4)"}},
      {B::Pack4xU8Clamp, {"pack4xU8Clamp(uv4)"}},
      {B::Unpack4xI8, {"unpack4xI8(u)"}},
      {B::Unpack4xU8, {"unpack4xU8(u)"}},
      {B::Dot4I8Packed, {"dot4I8Packed(u, u)"}},
      {B::Dot4U8Packed, {"dot4U8Packed(u, u)"}},
      {B::ArrayLength, {"arrayLength(&buf.items)"}},
      {B::WorkgroupBarrier, {"workgroupBarrier()", false}},
      {B::StorageBarrier, {"storageBarrier()", false}},
      {B::TextureBarrier, {"textureBarrier()", false}},
      {B::WorkgroupUniformLoad, {"workgroupUniformLoad(&shared_value)"}},
      {B::AtomicLoad, {"atomicLoad(&buf.counter)"}},
      {B::AtomicStore, {"atomicStore(&buf.counter, u)", false}},
      {B::AtomicAdd, {"atomicAdd(&buf.counter, u)"}},
      {B::AtomicSub, {"atomicSub(&buf.counter, u)"}},
      {B::AtomicMax, {"atomicMax(&buf.signed_counter, i)"}},
      {B::AtomicMin, {"atomicMin(&buf.signed_counter, i)"}},
      {B::AtomicAnd, {"atomicAnd(&buf.counter, u)"}},
      {B::AtomicOr, {"atomicOr(&buf.counter, u)"}},
      {B::AtomicXor, {"atomicXor(&buf.counter, u)"}},
      {B::AtomicExchange, {"atomicExchange(&buf.counter, u)"}},
      {B::AtomicCompareExchangeWeak, {"atomicCompareExchangeWeak(&buf.counter, u, 2u)"}},
      {B::TextureSample, {"textureSample(t2, s, v2)"}},
      {B::TextureSampleBias, {"textureSampleBias(t2, s, v2, f)"}},
      {B::TextureSampleCompare, {"textureSampleCompare(td, sc, v2, f)"}},
      {B::TextureSampleLevel, {"textureSampleLevel(t2, s, v2, f)"}},
      {B::TextureSampleGrad, {"textureSampleGrad(t2, s, v2, v2, v2)"}},
      {B::TextureSampleCompareLevel, {"textureSampleCompareLevel(td, sc, v2, f)"}},
      {B::TextureGather, {"textureGather(1, t2, s, v2)"}},
      {B::TextureGatherCompare, {"textureGatherCompare(td, sc, v2, f)"}},
      {B::TextureLoad, {"textureLoad(t2a, iv.xy, i, 0)"}},
      {B::TextureStore, {"textureStore(ts, uv.xy, v4)", false}},
      {B::TextureDimensions, {"textureDimensions(t2, u)"}},
      {B::TextureNumLayers, {"textureNumLayers(t2a)"}},
      {B::TextureNumLevels, {"textureNumLevels(t2)"}},
      {B::TextureNumSamples, {"textureNumSamples(tms)"}},
      {B::TextureSampleBaseClampToEdge, {"textureSampleBaseClampToEdge(t2, s, v2)"}},
      {B::SubgroupAdd, {"subgroupAdd(f)"}},
  };
  return m;
}

std::vector<Builtin> all_builtins() {
  std::vector<Builtin> out;
  for (auto k = static_cast<size_t>(Builtin::None) + 1;
       k <= static_cast<size_t>(Builtin::SubgroupAdd); ++k)
    out.push_back(static_cast<Builtin>(k));
  return out;
}

// A module whose one entry point, of `stage`, calls the sample; `non_uniform` puts the call
// under a branch on a value that varies between invocations.
std::string module_calling(Builtin id, ShaderStage stage, bool non_uniform) {
  const Sample& sample = samples().at(id);
  std::string use =
      sample.returns ? fmt::format("_ = {};", sample.call) : sample.call + std::string(";");
  if (stage == ShaderStage::Fragment) {
    if (non_uniform) use = "if (pos.x > 0.5) { " + use + " }";
    return fmt::format(
        "{}@fragment fn main(@builtin(position) pos: vec4f) -> @location(0) vec4f {{ {} return "
        "vec4f(); }}\n",
        kPrelude, use);
  }
  if (non_uniform) use = "if (lid.x == 0u) { " + use + " }";
  return fmt::format(
      "{}@compute @workgroup_size(4) fn main(@builtin(local_invocation_id) lid: vec3u) {{ {} }}\n",
      kPrelude, use);
}

// WGSL's stage rules, stated apart from the table: derivatives and sampling with implicit
// derivatives are for fragment shaders, barriers and workgroupUniformLoad for compute shaders,
// and exactly these need uniform control flow.
ShaderStage wgsl_stage(Builtin id) {
  switch (id) {
    case Builtin::Dpdx:
    case Builtin::DpdxCoarse:
    case Builtin::DpdxFine:
    case Builtin::Dpdy:
    case Builtin::DpdyCoarse:
    case Builtin::DpdyFine:
    case Builtin::Fwidth:
    case Builtin::FwidthCoarse:
    case Builtin::FwidthFine:
    case Builtin::TextureSample:
    case Builtin::TextureSampleBias:
    case Builtin::TextureSampleCompare: return ShaderStage::Fragment;
    case Builtin::WorkgroupBarrier:
    case Builtin::StorageBarrier:
    case Builtin::TextureBarrier:
    case Builtin::WorkgroupUniformLoad: return ShaderStage::Compute;
    default: return ShaderStage::None;
  }
}
bool wgsl_needs_uniform_flow(Builtin id) { return wgsl_stage(id) != ShaderStage::None; }

ShaderStage home_stage(Builtin id) {
  return wgsl_stage(id) == ShaderStage::None ? ShaderStage::Compute : wgsl_stage(id);
}

class BuiltinRow : public ::testing::TestWithParam<Builtin> {};

TEST_P(BuiltinRow, IsTypedTranslatedAndLimitedAsWgslSays) {
  const BuiltinDef& b = builtin_def(GetParam());
  ASSERT_TRUE(samples().contains(b.id)) << "no sample call of " << b.name;
  // The checked modules keep views into their texts.
  const std::string source = module_calling(b.id, home_stage(b.id), false);
  const auto checked = check(source);
  if (b.family == BuiltinFamily::Unsupported) {
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().diagnostic.message, "this builtin function is not supported");
    return;
  }
  // In its stage: translated as the row spells it (a plain spelling is a GLSL function called
  // with the arguments), to SPIR-V that spirv-val accepts.
  ASSERT_TRUE(checked) << checked.error().text;
  const auto glsl = write_glsl(*checked->module, *checked->module->decls.back());
  ASSERT_TRUE(glsl) << glsl.error().to_string();
  if (!b.glsl.empty() && b.glsl.find('(') == std::string_view::npos) {
    EXPECT_THAT(*glsl, ::testing::HasSubstr(std::string(b.glsl) + "(")) << *glsl;
  }
  const auto out = translate(*checked);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ(spirv_val(out->front().words), "");

  // From another stage: refused when WGSL limits it to one.
  EXPECT_EQ(b.stage, wgsl_stage(b.id));
  if (wgsl_stage(b.id) != ShaderStage::None) {
    const ShaderStage other =
        wgsl_stage(b.id) == ShaderStage::Fragment ? ShaderStage::Compute : ShaderStage::Fragment;
    const std::string elsewhere_source = module_calling(b.id, other, false);
    const auto elsewhere = check(elsewhere_source);
    ASSERT_FALSE(elsewhere) << b.name << " was accepted outside its stage";
    EXPECT_EQ(elsewhere.error().diagnostic.message,
              fmt::format("this builtin function is for {} shaders only",
                          wgsl_stage(b.id) == ShaderStage::Fragment ? "fragment" : "compute"));
  }

  // Under non-uniform control flow: refused exactly when WGSL needs uniform flow.
  EXPECT_EQ(b.uniform_flow, wgsl_needs_uniform_flow(b.id));
  const std::string branched_source = module_calling(b.id, home_stage(b.id), true);
  const auto branched = check(branched_source);
  if (!wgsl_needs_uniform_flow(b.id)) {
    EXPECT_TRUE(branched) << branched.error().text;
  } else {
    ASSERT_FALSE(branched) << b.name << " was accepted in non-uniform control flow";
    EXPECT_EQ(branched.error().diagnostic.message,
              fmt::format("'{}' must only be called from uniform control flow", b.name));
  }
}

// WGSL evaluates the numeric and packing builtins at shader creation (they are "const"
// functions), derivatives excepted.
bool wgsl_const(Builtin id) {
  const BuiltinDef& b = builtin_def(id);
  return (b.family == BuiltinFamily::Numeric || b.family == BuiltinFamily::Packing) &&
         b.rule != BuiltinRule::Derivative;
}

// The sample call, its private variables made constants: a constant expression exactly for the
// const functions, which the row's evaluation gives a value.
TEST_P(BuiltinRow, IsEvaluatedAtShaderCreationWhenWgslSaysSo) {
  const BuiltinDef& b = builtin_def(GetParam());
  const Sample& sample = samples().at(b.id);
  if (!sample.returns) return;
  std::string prelude = kPrelude;
  for (size_t at = 0; (at = prelude.find("var<private> ", at)) != std::string::npos;)
    prelude.replace(at, 13, "const ");
  const std::string source = fmt::format("{}const value = {};\n", prelude, sample.call);
  const auto checked = check(source);
  EXPECT_EQ(b.eval != nullptr, wgsl_const(b.id)) << b.name;
  if (!wgsl_const(b.id)) {
    EXPECT_FALSE(checked) << b.name << " was evaluated at shader creation";
    return;
  }
  ASSERT_TRUE(checked) << checked.error().text;
  const Decl* value = checked->module->decls.back();
  ASSERT_EQ(value->name, "value");
  EXPECT_TRUE(value->value.has_value()) << b.name << " was left to run time";
}

INSTANTIATE_TEST_SUITE_P(Builtins, BuiltinRow, ::testing::ValuesIn(all_builtins()),
                         [](const auto& p) { return std::string(builtin_def(p.param).name); });

TEST(BuiltinTable, FindsEveryRowByItsName) {
  for (Builtin id : all_builtins()) {
    const BuiltinDef& b = builtin_def(id);
    EXPECT_EQ(b.id, id);
    EXPECT_EQ(find_builtin(b.name), &b) << b.name;
  }
  EXPECT_EQ(find_builtin("textureSampleBaseClamp"), nullptr);
  EXPECT_EQ(find_builtin("vec4f"), nullptr);
}

}  // namespace
}  // namespace qm_wgsl
