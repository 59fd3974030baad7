#pragma once
// Module-wide rules checked after a clean resolve: entry-point interfaces and builtins per
// stage, workgroup sizes, memory layouts of uniform and storage data, binding uniqueness,
// stage restrictions of builtin functions. Reads the resolved module and changes nothing.

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/diagnostic.hpp"

namespace qm_wgsl {

// The functions an entry point reaches (itself first) and the module-scope variables they use,
// in first-use order, with where each is first used; and the builtin calls and statements
// limited to one stage, in the order a walk of those functions meets them.
struct StaticUse {
  std::vector<const Decl*> functions;
  std::vector<const Decl*> variables;
  std::vector<Span> first_uses;  // one per variable
  struct StageLimited {
    const Expr* call = nullptr;     // a builtin call whose row names a stage, or
    const Stmt* discard = nullptr;  // a discard statement
  };
  std::vector<StageLimited> stage_limited;
};
StaticUse static_use(const Module& module, const Decl* entry_point);

// The static use of every entry point: checking and reflection share one walk of each.
using EntryPointUses = std::map<const Decl*, StaticUse>;
EntryPointUses entry_point_uses(const Module& module);

// Pointer arguments that alias where the callee writes (WGSL "Alias Analysis"); part of
// validate.
std::optional<Diagnostic> check_aliasing(const Module& module);

std::optional<Diagnostic> validate(const Module& module);
std::optional<Diagnostic> validate(const Module& module, const EntryPointUses& uses);

}  // namespace qm_wgsl
