#pragma once
// What the GPU layer needs to know of a checked module: each entry point's stage, the
// resources it binds with their types and access, its vertex inputs, fragment outputs and
// workgroup size.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/validate.hpp"

namespace qm_wgsl {

enum class BindingKind : uint8_t {
  UniformBuffer,
  StorageBuffer,
  ReadOnlyStorageBuffer,
  Texture,
  Sampler,
  ComparisonSampler,
  StorageTexture,
};
enum class SampleType : uint8_t { None, Float, Sint, Uint, Depth };

struct BindingInfo {
  uint32_t group = 0;
  uint32_t binding = 0;
  std::string name;
  BindingKind kind = BindingKind::UniformBuffer;
  std::string type;  // WGSL spelling of the variable's type
  // Buffers: the smallest size the bound range may have (for a runtime-sized array, the
  // size with one element).
  uint64_t min_binding_size = 0;
  // Textures.
  TextureKind texture = TextureKind::T2d;
  SampleType sample_type = SampleType::None;
  bool multisampled = false;
  // Storage textures.
  std::string texel_format;
  Access storage_access = Access::Write;
  // Binding arrays: the element count; 0 for a single resource and for an unsized array.
  uint64_t array_count = 0;
  bool unsized_array = false;  // its length is its pipeline layout's count
};

struct IoValue {
  uint32_t location = 0;
  std::string name;
  std::string type;  // "vec4<f32>", "u32", ...
  TypeKind scalar = TypeKind::F32;
  uint32_t components = 1;
  std::string interpolation;  // empty, "perspective", "linear" or "flat"
};

struct EntryPointInfo {
  std::string name;
  ShaderStage stage = ShaderStage::None;
  std::array<uint32_t, 3> workgroup_size{1, 1, 1};
  std::vector<BindingInfo> bindings;  // sorted by group, then binding
  std::vector<IoValue> inputs;        // user-defined inputs, by location (vertex inputs)
  std::vector<IoValue> outputs;       // user-defined outputs, by location (fragment targets)
  std::vector<std::string> builtin_inputs;
  std::vector<std::string> builtin_outputs;
};

struct Reflection {
  std::vector<EntryPointInfo> entry_points;  // in declaration order
};

// The module must have resolved and validated.
Reflection reflect(const Module& module);
Reflection reflect(const Module& module, const EntryPointUses& uses);

}  // namespace qm_wgsl
