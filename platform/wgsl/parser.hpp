#pragma once
// WGSL text to a syntax tree (W3C WGSL, "Grammar"). Module-scope declarations are kept in
// source order; the resolver looks names up in any order.

#include <expected>
#include <memory>
#include <string_view>

#include "platform/wgsl/ast.hpp"
#include "platform/wgsl/diagnostic.hpp"

namespace qm_wgsl {

// Nesting deeper than this (expressions, blocks, templates) is rejected, which keeps the
// recursive parser and every later walk within a bounded stack.
inline constexpr int kMaxNesting = 96;
// The height of one expression's tree (long operator chains nest too).
inline constexpr int kMaxExpressionDepth = 256;

// The module keeps views into `source`: the text must outlive it.
std::expected<std::unique_ptr<Module>, Diagnostic> parse(std::string_view source);

}  // namespace qm_wgsl
