#pragma once
// Control-flow uniformity (W3C WGSL, "Uniformity analysis"): derivatives and implicit-level
// sampling must run in uniform control flow in fragment shaders, barriers in compute shaders.
// Runs only on a module that resolved and validated cleanly; reads it and changes nothing.
//
// Each function gets a summary: whether it must be called from uniform control flow, which
// parameters must be uniform, and what its return value's uniformity depends on. Callers use
// the summaries of their callees (WGSL forbids recursion, so callees are always done first).
// `discard` demotes the invocation to a helper and does not end uniform control flow.

#include <optional>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/diagnostic.hpp"

namespace qm_wgsl {

std::optional<Diagnostic> analyze_uniformity(const Module& module);

}  // namespace qm_wgsl
