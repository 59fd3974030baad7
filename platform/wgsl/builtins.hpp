#pragma once
// Every WGSL builtin function the compiler knows, declared once: its name, its enumerator,
// the rule that types it, the stage it is limited to, whether it needs uniform control flow
// and how GLSL spells it. The resolver records the enumerator on each call (Expr::builtin);
// validation, the uniformity analysis and the GLSL writer read the call's row from there.
// The builtin values of entry points have a table of their own below.
//
// Adding a builtin: a row in builtins.cpp, its typing (an existing rule, or a case in the
// family's typing in resolve.cpp), its GLSL (a spelling in the row, or a case in the writer) and,
// when WGSL allows it in constant expressions, its evaluation (in the row).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/wgsl/ast.hpp"

namespace qm_wgsl {

// In the order of the table's rows.
enum class Builtin : uint8_t {
  None,
  // numeric: component-wise floating point
  Acos,
  Acosh,
  Asin,
  Asinh,
  Atan,
  Atanh,
  Ceil,
  Cos,
  Cosh,
  Degrees,
  Exp,
  Exp2,
  Floor,
  Fract,
  InverseSqrt,
  Log,
  Log2,
  Radians,
  Round,
  Saturate,
  Sin,
  Sinh,
  Sqrt,
  Tan,
  Tanh,
  Trunc,
  Atan2,
  Pow,
  Step,
  Smoothstep,
  Fma,
  Mix,
  QuantizeToF16,
  // numeric: component-wise of several scalar types
  Abs,
  Sign,
  Min,
  Max,
  Clamp,
  // numeric: derivatives
  Dpdx,
  DpdxCoarse,
  DpdxFine,
  Dpdy,
  DpdyCoarse,
  DpdyFine,
  Fwidth,
  FwidthCoarse,
  FwidthFine,
  // numeric: bits
  CountLeadingZeros,
  CountOneBits,
  CountTrailingZeros,
  FirstLeadingBit,
  FirstTrailingBit,
  ReverseBits,
  ExtractBits,
  InsertBits,
  // numeric: vectors and matrices
  Dot,
  Cross,
  Length,
  Distance,
  Normalize,
  Reflect,
  FaceForward,
  Refract,
  Determinant,
  Transpose,
  // numeric: logical, splitting and reinterpreting
  All,
  Any,
  Select,
  Ldexp,
  Modf,
  Frexp,
  Bitcast,
  // packing
  Pack4x8snorm,
  Pack4x8unorm,
  Pack2x16snorm,
  Pack2x16unorm,
  Pack2x16float,
  Unpack4x8snorm,
  Unpack4x8unorm,
  Unpack2x16snorm,
  Unpack2x16unorm,
  Unpack2x16float,
  Pack4xI8,
  Pack4xU8,
  Pack4xI8Clamp,
  Pack4xU8Clamp,
  Unpack4xI8,
  Unpack4xU8,
  Dot4I8Packed,
  Dot4U8Packed,
  // arrays
  ArrayLength,
  // synchronisation
  WorkgroupBarrier,
  StorageBarrier,
  TextureBarrier,
  WorkgroupUniformLoad,
  // atomics
  AtomicLoad,
  AtomicStore,
  AtomicAdd,
  AtomicSub,
  AtomicMax,
  AtomicMin,
  AtomicAnd,
  AtomicOr,
  AtomicXor,
  AtomicExchange,
  AtomicCompareExchangeWeak,
  // textures
  TextureSample,
  TextureSampleBias,
  TextureSampleCompare,
  TextureSampleLevel,
  TextureSampleGrad,
  TextureSampleCompareLevel,
  TextureGather,
  TextureGatherCompare,
  TextureLoad,
  TextureStore,
  TextureDimensions,
  TextureNumLayers,
  TextureNumLevels,
  TextureNumSamples,
  TextureSampleBaseClampToEdge,
  // known, and refused with a clear message
  SubgroupAdd,
};

// The groups whose typing lives together in the resolver.
enum class BuiltinFamily : uint8_t {
  Numeric,
  Packing,
  Array,
  Synchronization,
  Atomic,
  Texture,
  Unsupported,
};

// How a call is typed. The generic rules read the row's `args` and `components`; the others
// are each one case of their family's typing.
enum class BuiltinRule : uint8_t {
  Componentwise,  // `args` arguments of one scalar or vector type whose component `components`
                  // allows
  MinMax,         // Componentwise, and folded in constant expressions
  Derivative,     // Componentwise on f32, run time only
  IntegerBits,    // Componentwise on concrete integers, run time only
  Quantize,       // Componentwise on f32, folded with f16's range check
  Mix,
  Dot,
  Cross,
  Length,       // `args` float scalars or vectors to their scalar
  FloatVector,  // `args` float vectors of one type to the same type
  Refract,
  Determinant,
  Transpose,
  AllAny,
  Select,
  Bits,  // `args` - 2 integer values, then an offset and a count
  Ldexp,
  SplitFloat,
  Bitcast,
  Fixed,  // the row's `params` to its `result`
  ArrayLength,
  Barrier,
  UniformLoad,
  AtomicLoad,
  AtomicStore,
  AtomicReadModifyWrite,
  AtomicCompareExchange,
  Texture,  // one case per texture function
  Unsupported,
};

// Component types a generic rule accepts (abstract integers are accepted where i32 or u32
// is, or by kAbstractInt alone for functions that keep them abstract).
inline constexpr uint8_t kFloat = 1, kSint = 2, kUint = 4, kAbstractInt = 8;

// The concrete types of a fixed signature.
enum class FixedType : uint8_t { None, U32, I32, Vec2F32, Vec4F32, Vec4I32, Vec4U32 };

struct BuiltinDef;

// A call whose arguments are all constant, as its row's evaluation sees it: the arguments'
// values and types (after conversion to the overload's parameter types) and the result's type.
struct ConstCall {
  std::span<const Value* const> args;
  std::span<const Type* const> types;
  const Type* result = nullptr;
};
// The call's value, or the reason WGSL makes it a shader-creation error.
using ConstResult = std::expected<Value, std::string>;
using ConstEval = ConstResult (*)(const BuiltinDef& row, const ConstCall& call);

struct BuiltinDef {
  std::string_view name;
  Builtin id = Builtin::None;
  BuiltinFamily family = BuiltinFamily::Numeric;
  BuiltinRule rule = BuiltinRule::Componentwise;
  uint8_t args = 0;        // argument count, for the rules that read it
  uint8_t components = 0;  // for the component-wise rules
  // Constant evaluation (WGSL evaluates these at shader creation when every argument is a
  // constant); null for the functions that only run on the device.
  ConstEval eval = nullptr;
  // The function of one float that `eval` applies to each component, for the rows that have one.
  double (*math)(double) = nullptr;
  FixedType params[2] = {FixedType::None, FixedType::None};
  FixedType result = FixedType::None;
  ShaderStage stage = ShaderStage::None;  // the only stage that may use it; None: every stage
  bool uniform_flow = false;              // must be called from uniform control flow
  // GLSL: a function name taking the WGSL arguments in order, or, when it holds a '(', a
  // pattern whose {0}..{3} are the argument texts, {t} the result's GLSL type and {u} the
  // unsigned type of the result's shape. Empty: the writer has a case for it.
  std::string_view glsl;
};

// The builtin values of entry-point inputs and outputs (@builtin(...)).
enum class BuiltinValue : uint8_t {
  VertexIndex,
  InstanceIndex,
  Position,
  FrontFacing,
  FragDepth,
  SampleIndex,
  SampleMask,
  LocalInvocationId,
  LocalInvocationIndex,
  GlobalInvocationId,
  WorkgroupId,
  NumWorkgroups,
  // known names that no stage offers here
  ClipDistances,
  SubgroupInvocationId,
  SubgroupSize,
  PrimitiveIndex,
};

struct BuiltinValueDef {
  std::string_view name;
  BuiltinValue id = BuiltinValue::VertexIndex;
  ShaderStage input = ShaderStage::None;   // the stage that reads it, or None
  ShaderStage output = ShaderStage::None;  // the stage that writes it, or None
  std::string_view type;                   // its WGSL type's spelling
  bool workgroup_uniform = false;          // the same for every invocation of a workgroup
  std::string_view glsl_input;             // the GLSL variable an input reads
  std::string_view glsl_output;            // the GLSL store of an output, {} the value
};

// The row of a builtin value's name, or null when no builtin value has it.
const BuiltinValueDef* find_builtin_value(std::string_view name);
// Every builtin value's row.
std::span<const BuiltinValueDef> builtin_values();

// The row of a builtin function's name, or null when no builtin has it.
const BuiltinDef* find_builtin(std::string_view name);
// The row of an enumerator other than None.
const BuiltinDef& builtin_def(Builtin id);

}  // namespace qm_wgsl
