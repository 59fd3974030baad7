#pragma once
// The WGSL back end: each entry point of a checked module becomes Vulkan GLSL, which
// libshaderc compiles to SPIR-V. The GLSL keeps WGSL's semantics where the two languages
// differ (integer division, shifts, conversions, bounds, zeroed memory, identifiers).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/wgsl.hpp"

namespace qm_wgsl {

// Why a module was not translated: the text failed the check; the translator refuses a form
// on purpose (the README lists them, and each message names the form); or the GLSL it wrote did
// not compile, which is always a fault of the translator.
enum class TranslateFailure : uint8_t { Invalid, Unsupported, GlslRejected };

struct TranslateError {
  std::string entry_point;
  std::string message;
  TranslateFailure kind = TranslateFailure::Unsupported;
  std::string to_string() const {
    return entry_point.empty() ? message : entry_point + ": " + message;
  }
};

// A pipeline-overridable constant as the SPIR-V of an entry point takes it: a specialization
// constant, and for an override whose default is computed from other overrides a second,
// boolean one that says the pipeline gave the value.
struct OverrideConstant {
  std::string key;                // the pipeline's key: the @id in decimal, else the name
  TypeKind type = TypeKind::F32;  // Bool, I32, U32 or F32
  uint32_t value_id = 0;
  std::optional<uint32_t> given_id;
  bool has_default = false;
  bool used = false;            // the entry point reads it
  bool workgroup_size = false;  // it is one of the entry point's workgroup sizes
};

// Every override of the module, as the entry point's SPIR-V numbers them.
std::vector<OverrideConstant> override_constants(const Module& module, const Decl& entry);

// A binding array declared without an element count takes its length from a specialization
// constant, which the pipeline sets from its layout's count for that binding.
struct BindingArrayLength {
  uint32_t group = 0;
  uint32_t binding = 0;
  uint32_t constant_id = 0;
};

// The unsized binding arrays the entry point reads, with their constants.
std::vector<BindingArrayLength> binding_array_lengths(const Module& module, const Decl& entry);

// The GLSL of one entry point (a function declaration with a stage) of a resolved module.
std::expected<std::string, TranslateError> write_glsl(const Module& module, const Decl& entry);

struct SpirvEntryPoint {
  std::string name;
  ShaderStage stage = ShaderStage::None;
  std::vector<uint32_t> words;  // its OpEntryPoint is named "main"
  std::vector<OverrideConstant> overrides;
  std::vector<BindingArrayLength> binding_array_lengths;
};

// Every entry point of a checked module as SPIR-V for Vulkan 1.3.
std::expected<std::vector<SpirvEntryPoint>, TranslateError> translate(const CheckedModule& checked);

// Checks then translates WGSL text; check failures come back as a TranslateError too.
std::expected<std::vector<SpirvEntryPoint>, TranslateError> compile_wgsl(std::string_view source);

}  // namespace qm_wgsl
