#include "platform/wgsl/builtins.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "base/assert.hpp"

namespace qm_wgsl {

namespace {

using B = Builtin;
using F = BuiltinFamily;
using R = BuiltinRule;
using Fx = FixedType;

// Row shapes, so that each row reads as one line.
constexpr BuiltinDef numeric(std::string_view name, B id, R rule, uint8_t args, uint8_t components,
                             std::string_view glsl, double (*fold)(double) = nullptr) {
  return {.name = name,
          .id = id,
          .family = F::Numeric,
          .rule = rule,
          .args = args,
          .components = components,
          .fold = fold,
          .glsl = glsl};
}
constexpr BuiltinDef floatwise(std::string_view name, B id, uint8_t args, std::string_view glsl,
                               double (*fold)(double) = nullptr) {
  return numeric(name, id, R::Componentwise, args, kFloat, glsl, fold);
}
constexpr BuiltinDef derivative(std::string_view name, B id, std::string_view glsl) {
  BuiltinDef d = numeric(name, id, R::Derivative, 1, kFloat, glsl);
  d.stage = ShaderStage::Fragment;
  d.uniform_flow = true;
  return d;
}
constexpr BuiltinDef fixed(std::string_view name, B id, Fx p0, Fx p1, Fx result,
                           std::string_view glsl) {
  return {.name = name,
          .id = id,
          .family = F::Packing,
          .rule = R::Fixed,
          .params = {p0, p1},
          .result = result,
          .glsl = glsl};
}
constexpr BuiltinDef of(F family, std::string_view name, B id, R rule, std::string_view glsl) {
  return {.name = name, .id = id, .family = family, .rule = rule, .glsl = glsl};
}
constexpr BuiltinDef synchronization(std::string_view name, B id, R rule, std::string_view glsl) {
  BuiltinDef d = of(F::Synchronization, name, id, rule, glsl);
  d.stage = ShaderStage::Compute;
  d.uniform_flow = true;
  return d;
}
// Textures are written by the writer's texture cases, never by a spelling.
constexpr BuiltinDef texture(std::string_view name, B id, bool implicit_derivatives = false) {
  BuiltinDef d = of(F::Texture, name, id, R::Texture, "");
  if (implicit_derivatives) {
    d.stage = ShaderStage::Fragment;
    d.uniform_flow = true;
  }
  return d;
}

constexpr uint8_t kInteger = kSint | kUint;
constexpr uint8_t kNumber = kFloat | kSint | kUint;

constexpr BuiltinDef kBuiltins[] = {
    floatwise("acos", B::Acos, 1, "acos", [](double x) { return std::acos(x); }),
    floatwise("acosh", B::Acosh, 1, "acosh"),
    floatwise("asin", B::Asin, 1, "asin", [](double x) { return std::asin(x); }),
    floatwise("asinh", B::Asinh, 1, "asinh"),
    floatwise("atan", B::Atan, 1, "atan", [](double x) { return std::atan(x); }),
    floatwise("atanh", B::Atanh, 1, "atanh"),
    floatwise("ceil", B::Ceil, 1, "ceil", [](double x) { return std::ceil(x); }),
    floatwise("cos", B::Cos, 1, "cos", [](double x) { return std::cos(x); }),
    floatwise("cosh", B::Cosh, 1, "cosh"),
    floatwise("degrees", B::Degrees, 1, "degrees", [](double x) { return x * 57.29577951308232; }),
    floatwise("exp", B::Exp, 1, "exp", [](double x) { return std::exp(x); }),
    floatwise("exp2", B::Exp2, 1, "exp2", [](double x) { return std::exp2(x); }),
    floatwise("floor", B::Floor, 1, "floor", [](double x) { return std::floor(x); }),
    floatwise("fract", B::Fract, 1, "fract", [](double x) { return x - std::floor(x); }),
    floatwise("inverseSqrt", B::InverseSqrt, 1, "inversesqrt",
              [](double x) { return 1.0 / std::sqrt(x); }),
    floatwise("log", B::Log, 1, "log", [](double x) { return std::log(x); }),
    floatwise("log2", B::Log2, 1, "log2", [](double x) { return std::log2(x); }),
    floatwise("radians", B::Radians, 1, "radians",
              [](double x) { return x * 0.017453292519943295; }),
    // WGSL rounds halves to even.
    floatwise("round", B::Round, 1, "roundEven", [](double x) { return std::nearbyint(x); }),
    floatwise("saturate", B::Saturate, 1, "clamp({0}, {t}(0.0), {t}(1.0))",
              [](double x) { return std::clamp(x, 0.0, 1.0); }),
    floatwise("sin", B::Sin, 1, "sin", [](double x) { return std::sin(x); }),
    floatwise("sinh", B::Sinh, 1, "sinh"),
    floatwise("sqrt", B::Sqrt, 1, "sqrt", [](double x) { return std::sqrt(x); }),
    floatwise("tan", B::Tan, 1, "tan", [](double x) { return std::tan(x); }),
    floatwise("tanh", B::Tanh, 1, "tanh"),
    floatwise("trunc", B::Trunc, 1, "trunc", [](double x) { return std::trunc(x); }),
    floatwise("atan2", B::Atan2, 2, "atan"),
    floatwise("pow", B::Pow, 2, "pow"),
    floatwise("step", B::Step, 2, "step"),
    // By the formula, so that low above high is defined as WGSL defines it.
    floatwise("smoothstep", B::Smoothstep, 3, "qm_smoothstep({t}({0}), {t}({1}), {t}({2}))"),
    floatwise("fma", B::Fma, 3, "fma"),
    numeric("mix", B::Mix, R::Mix, 3, kFloat, "mix"),
    numeric("quantizeToF16", B::QuantizeToF16, R::Quantize, 1, kFloat, "qm_quantize"),

    numeric("abs", B::Abs, R::Componentwise, 1, kNumber, "qm_abs"),
    numeric("sign", B::Sign, R::Componentwise, 1, kFloat | kSint | kAbstractInt, "sign"),
    numeric("min", B::Min, R::MinMax, 2, kNumber, "min"),
    numeric("max", B::Max, R::MinMax, 2, kNumber, "max"),
    numeric("clamp", B::Clamp, R::Componentwise, 3, kNumber, "clamp"),

    derivative("dpdx", B::Dpdx, "dFdx"),
    derivative("dpdxCoarse", B::DpdxCoarse, "dFdxCoarse"),
    derivative("dpdxFine", B::DpdxFine, "dFdxFine"),
    derivative("dpdy", B::Dpdy, "dFdy"),
    derivative("dpdyCoarse", B::DpdyCoarse, "dFdyCoarse"),
    derivative("dpdyFine", B::DpdyFine, "dFdyFine"),
    derivative("fwidth", B::Fwidth, "fwidth"),
    derivative("fwidthCoarse", B::FwidthCoarse, "fwidthCoarse"),
    derivative("fwidthFine", B::FwidthFine, "fwidthFine"),

    // Counts look at the bit pattern; findMSB of a signed value already skips the sign bits as
    // firstLeadingBit does, and both find* give -1 where WGSL gives all ones.
    numeric("countLeadingZeros", B::CountLeadingZeros, R::IntegerBits, 1, kInteger,
            "{t}(31 - findMSB({u}({0})))"),
    numeric("countOneBits", B::CountOneBits, R::IntegerBits, 1, kInteger, "bitCount"),
    numeric("countTrailingZeros", B::CountTrailingZeros, R::IntegerBits, 1, kInteger,
            "{t}(min({u}(findLSB({u}({0}))), {u}(32u)))"),
    numeric("firstLeadingBit", B::FirstLeadingBit, R::IntegerBits, 1, kInteger,
            "{t}(findMSB({0}))"),
    numeric("firstTrailingBit", B::FirstTrailingBit, R::IntegerBits, 1, kInteger,
            "{t}(findLSB({0}))"),
    numeric("reverseBits", B::ReverseBits, R::IntegerBits, 1, kInteger, "bitfieldReverse"),
    numeric("extractBits", B::ExtractBits, R::Bits, 3, kInteger,
            "qm_extract_bits({0}, uint({1}), uint({2}))"),
    numeric("insertBits", B::InsertBits, R::Bits, 4, kInteger,
            "qm_insert_bits({0}, {1}, uint({2}), uint({3}))"),

    numeric("dot", B::Dot, R::Dot, 2, 0, "qm_dot"),
    numeric("cross", B::Cross, R::Cross, 2, kFloat, "cross"),
    numeric("length", B::Length, R::Length, 1, kFloat, "length"),
    numeric("distance", B::Distance, R::Length, 2, kFloat, "distance"),
    numeric("normalize", B::Normalize, R::FloatVector, 1, kFloat, "normalize"),
    numeric("reflect", B::Reflect, R::FloatVector, 2, kFloat, "reflect"),
    numeric("faceForward", B::FaceForward, R::FloatVector, 3, kFloat, "faceforward"),
    numeric("refract", B::Refract, R::Refract, 3, kFloat, "refract"),
    numeric("determinant", B::Determinant, R::Determinant, 1, 0, "determinant"),
    numeric("transpose", B::Transpose, R::Transpose, 1, 0, "transpose"),

    numeric("all", B::All, R::AllAny, 1, 0, "all"),
    numeric("any", B::Any, R::AllAny, 1, 0, "any"),
    numeric("select", B::Select, R::Select, 3, 0, ""),
    numeric("ldexp", B::Ldexp, R::Ldexp, 2, kFloat, "ldexp"),
    numeric("modf", B::Modf, R::SplitFloat, 1, kFloat, "modf"),
    numeric("frexp", B::Frexp, R::SplitFloat, 1, kFloat, "frexp"),
    numeric("bitcast", B::Bitcast, R::Bitcast, 1, 0, ""),

    fixed("pack4x8snorm", B::Pack4x8snorm, Fx::Vec4F32, Fx::None, Fx::U32, "packSnorm4x8"),
    fixed("pack4x8unorm", B::Pack4x8unorm, Fx::Vec4F32, Fx::None, Fx::U32, "packUnorm4x8"),
    fixed("pack2x16snorm", B::Pack2x16snorm, Fx::Vec2F32, Fx::None, Fx::U32, "packSnorm2x16"),
    fixed("pack2x16unorm", B::Pack2x16unorm, Fx::Vec2F32, Fx::None, Fx::U32, "packUnorm2x16"),
    fixed("pack2x16float", B::Pack2x16float, Fx::Vec2F32, Fx::None, Fx::U32, "packHalf2x16"),
    fixed("unpack4x8snorm", B::Unpack4x8snorm, Fx::U32, Fx::None, Fx::Vec4F32, "unpackSnorm4x8"),
    fixed("unpack4x8unorm", B::Unpack4x8unorm, Fx::U32, Fx::None, Fx::Vec4F32, "unpackUnorm4x8"),
    fixed("unpack2x16snorm", B::Unpack2x16snorm, Fx::U32, Fx::None, Fx::Vec2F32, "unpackSnorm2x16"),
    fixed("unpack2x16unorm", B::Unpack2x16unorm, Fx::U32, Fx::None, Fx::Vec2F32, "unpackUnorm2x16"),
    fixed("unpack2x16float", B::Unpack2x16float, Fx::U32, Fx::None, Fx::Vec2F32, "unpackHalf2x16"),
    fixed("pack4xI8", B::Pack4xI8, Fx::Vec4I32, Fx::None, Fx::U32, "qm_pack4x8(uvec4({0}))"),
    fixed("pack4xU8", B::Pack4xU8, Fx::Vec4U32, Fx::None, Fx::U32, "qm_pack4x8(uvec4({0}))"),
    fixed("pack4xI8Clamp", B::Pack4xI8Clamp, Fx::Vec4I32, Fx::None, Fx::U32,
          "qm_pack4x8(uvec4(clamp({0}, ivec4(-128), ivec4(127))))"),
    fixed("pack4xU8Clamp", B::Pack4xU8Clamp, Fx::Vec4U32, Fx::None, Fx::U32,
          "qm_pack4x8(min({0}, uvec4(255u)))"),
    fixed("unpack4xI8", B::Unpack4xI8, Fx::U32, Fx::None, Fx::Vec4I32, "qm_unpack4xI8"),
    fixed("unpack4xU8", B::Unpack4xU8, Fx::U32, Fx::None, Fx::Vec4U32, "qm_unpack4xU8"),
    fixed("dot4I8Packed", B::Dot4I8Packed, Fx::U32, Fx::U32, Fx::I32, "qm_dot4I8"),
    fixed("dot4U8Packed", B::Dot4U8Packed, Fx::U32, Fx::U32, Fx::U32, "qm_dot4U8"),

    of(F::Array, "arrayLength", B::ArrayLength, R::ArrayLength, "uint({0}.length())"),

    synchronization("workgroupBarrier", B::WorkgroupBarrier, R::Barrier, "barrier()"),
    synchronization("storageBarrier", B::StorageBarrier, R::Barrier,
                    "(memoryBarrierBuffer(), barrier())"),
    synchronization("textureBarrier", B::TextureBarrier, R::Barrier,
                    "(memoryBarrierImage(), barrier())"),
    synchronization("workgroupUniformLoad", B::WorkgroupUniformLoad, R::UniformLoad, ""),

    // GLSL has no atomic load, store or subtraction: they are read-modify-writes that change
    // nothing, exchange, and add the negation.
    of(F::Atomic, "atomicLoad", B::AtomicLoad, R::AtomicLoad, ""),
    of(F::Atomic, "atomicStore", B::AtomicStore, R::AtomicStore, "atomicExchange({0}, {1})"),
    of(F::Atomic, "atomicAdd", B::AtomicAdd, R::AtomicReadModifyWrite, "atomicAdd"),
    of(F::Atomic, "atomicSub", B::AtomicSub, R::AtomicReadModifyWrite, "atomicAdd({0}, -({1}))"),
    of(F::Atomic, "atomicMax", B::AtomicMax, R::AtomicReadModifyWrite, "atomicMax"),
    of(F::Atomic, "atomicMin", B::AtomicMin, R::AtomicReadModifyWrite, "atomicMin"),
    of(F::Atomic, "atomicAnd", B::AtomicAnd, R::AtomicReadModifyWrite, "atomicAnd"),
    of(F::Atomic, "atomicOr", B::AtomicOr, R::AtomicReadModifyWrite, "atomicOr"),
    of(F::Atomic, "atomicXor", B::AtomicXor, R::AtomicReadModifyWrite, "atomicXor"),
    of(F::Atomic, "atomicExchange", B::AtomicExchange, R::AtomicReadModifyWrite, "atomicExchange"),
    of(F::Atomic, "atomicCompareExchangeWeak", B::AtomicCompareExchangeWeak,
       R::AtomicCompareExchange, ""),

    // Sampling with implicit derivatives needs the fragment stage and uniform control flow.
    texture("textureSample", B::TextureSample, true),
    texture("textureSampleBias", B::TextureSampleBias, true),
    texture("textureSampleCompare", B::TextureSampleCompare, true),
    texture("textureSampleLevel", B::TextureSampleLevel),
    texture("textureSampleGrad", B::TextureSampleGrad),
    texture("textureSampleCompareLevel", B::TextureSampleCompareLevel),
    texture("textureGather", B::TextureGather),
    texture("textureGatherCompare", B::TextureGatherCompare),
    texture("textureLoad", B::TextureLoad),
    texture("textureStore", B::TextureStore),
    texture("textureDimensions", B::TextureDimensions),
    texture("textureNumLayers", B::TextureNumLayers),
    texture("textureNumLevels", B::TextureNumLevels),
    texture("textureNumSamples", B::TextureNumSamples),
    texture("textureSampleBaseClampToEdge", B::TextureSampleBaseClampToEdge),

    of(F::Unsupported, "subgroupAdd", B::SubgroupAdd, R::Unsupported, ""),
};

// builtin_def indexes the table by enumerator.
constexpr bool in_enumerator_order() {
  for (size_t i = 0; i < std::size(kBuiltins); ++i)
    if (static_cast<size_t>(kBuiltins[i].id) != i + 1) return false;
  return true;
}
static_assert(in_enumerator_order(), "rows must follow the enumerators' order");
static_assert(static_cast<size_t>(Builtin::SubgroupAdd) == std::size(kBuiltins),
              "every enumerator needs a row");

using V = BuiltinValue;
constexpr ShaderStage kNone = ShaderStage::None, kVertex = ShaderStage::Vertex,
                      kFragment = ShaderStage::Fragment, kCompute = ShaderStage::Compute;

constexpr BuiltinValueDef kBuiltinValues[] = {
    {"vertex_index", V::VertexIndex, kVertex, kNone, "u32", false, "gl_VertexIndex", ""},
    {"instance_index", V::InstanceIndex, kVertex, kNone, "u32", false, "gl_InstanceIndex", ""},
    {"position", V::Position, kFragment, kVertex, "vec4<f32>", false, "gl_FragCoord",
     "gl_Position = {}"},
    {"front_facing", V::FrontFacing, kFragment, kNone, "bool", false, "gl_FrontFacing", ""},
    {"frag_depth", V::FragDepth, kNone, kFragment, "f32", false, "", "gl_FragDepth = {}"},
    {"sample_index", V::SampleIndex, kFragment, kNone, "u32", false, "gl_SampleID", ""},
    {"sample_mask", V::SampleMask, kFragment, kFragment, "u32", false, "gl_SampleMaskIn[0]",
     "gl_SampleMask[0] = int({})"},
    {"local_invocation_id", V::LocalInvocationId, kCompute, kNone, "vec3<u32>", false,
     "gl_LocalInvocationID", ""},
    {"local_invocation_index", V::LocalInvocationIndex, kCompute, kNone, "u32", false,
     "gl_LocalInvocationIndex", ""},
    {"global_invocation_id", V::GlobalInvocationId, kCompute, kNone, "vec3<u32>", false,
     "gl_GlobalInvocationID", ""},
    {"workgroup_id", V::WorkgroupId, kCompute, kNone, "vec3<u32>", true, "gl_WorkGroupID", ""},
    {"num_workgroups", V::NumWorkgroups, kCompute, kNone, "vec3<u32>", true, "gl_NumWorkGroups",
     ""},
    {"clip_distances", V::ClipDistances, kNone, kNone, "", false, "", ""},
    {"subgroup_invocation_id", V::SubgroupInvocationId, kNone, kNone, "", false, "", ""},
    {"subgroup_size", V::SubgroupSize, kNone, kNone, "", false, "", ""},
    {"primitive_index", V::PrimitiveIndex, kNone, kNone, "", false, "", ""},
};

}  // namespace

const BuiltinValueDef* find_builtin_value(std::string_view name) {
  for (const BuiltinValueDef& v : kBuiltinValues)
    if (v.name == name) return &v;
  return nullptr;
}

std::span<const BuiltinValueDef> builtin_values() { return kBuiltinValues; }

const BuiltinDef* find_builtin(std::string_view name) {
  static const std::unordered_map<std::string_view, const BuiltinDef*> by_name = [] {
    std::unordered_map<std::string_view, const BuiltinDef*> m;
    for (const BuiltinDef& d : kBuiltins) m.emplace(d.name, &d);
    return m;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

const BuiltinDef& builtin_def(Builtin id) {
  QM_ASSERT(id != Builtin::None, "builtin_def needs a builtin");
  return kBuiltins[static_cast<size_t>(id) - 1];
}

}  // namespace qm_wgsl
