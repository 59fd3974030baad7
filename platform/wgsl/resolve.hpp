#pragma once
// Name resolution, type checking and constant evaluation of a parsed module. Fills the
// syntax tree's annotations in place; stops at the first error.

#include <optional>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/diagnostic.hpp"

namespace qm_wgsl {

std::optional<Diagnostic> resolve(Module& module);

// The builtin functions that need uniform control flow (derivatives and implicit-level
// sampling in fragment shaders, barriers in compute shaders), and the stage they belong to.
bool needs_uniform_control_flow(std::string_view builtin);
// The only stage a builtin function may be used from, or None when any stage may use it.
ShaderStage builtin_stage(std::string_view builtin);

}  // namespace qm_wgsl
