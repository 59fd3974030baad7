#pragma once
// The WGSL compiler's face. The stages are separate and one-way:
//   parse -> resolve -> validate -> analyze_uniformity -> reflect
// `check` runs them all and renders the first failure as plain text; translate.hpp takes a
// checked module on to GLSL and SPIR-V.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/diagnostic.hpp"
#include "platform/wgsl/parser.hpp"
#include "platform/wgsl/reflect.hpp"
#include "platform/wgsl/resolve.hpp"
#include "platform/wgsl/uniformity.hpp"
#include "platform/wgsl/validate.hpp"

namespace qm_wgsl {

// Where a text failed: it does not parse, or it parses but breaks a rule.
enum class FailureKind : uint8_t { Parse, Invalid };

struct CheckFailure {
  FailureKind kind = FailureKind::Parse;
  Diagnostic diagnostic;
  std::string text;  // the diagnostic rendered against the source
  std::string to_string() const { return text; }
};

struct CheckedModule {
  std::unique_ptr<Module> module;  // views into the checked text: keep the text alive
  Reflection reflection;
};

// Parses, resolves, validates and analyzes `source` with every check on.
std::expected<CheckedModule, CheckFailure> check(std::string_view source);

}  // namespace qm_wgsl
