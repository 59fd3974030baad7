#pragma once
// Name resolution, type checking and constant evaluation of a parsed module. Fills the
// syntax tree's annotations in place; stops at the first error.

#include <optional>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/diagnostic.hpp"

namespace qm_wgsl {

std::optional<Diagnostic> resolve(Module& module);

}  // namespace qm_wgsl
