#pragma once
// Module-wide rules checked after a clean resolve: entry-point interfaces and builtins per
// stage, workgroup sizes, memory layouts of uniform and storage data, binding uniqueness,
// stage restrictions of builtin functions. Reads the resolved module and changes nothing.

#include <optional>
#include <set>
#include <vector>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/diagnostic.hpp"

namespace qm_wgsl {

std::optional<Diagnostic> validate(const Module& module);

// The functions an entry point reaches (itself first) and the module-scope variables they use,
// in first-use order.
struct StaticUse {
  std::vector<const Decl*> functions;
  std::vector<const Decl*> variables;
};
StaticUse static_use(const Module& module, const Decl* entry_point);

}  // namespace qm_wgsl
