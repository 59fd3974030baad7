#pragma once
// The syntax tree of one WGSL module. The parser builds it; the resolver fills the
// annotations (types, what each name refers to, constant values) in place. Nodes live in the
// Module's arenas and point at each other with plain pointers that the Module owns.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wgsl/diagnostic.hpp"
#include "platform/wgsl/types.hpp"

namespace qm_wgsl {

struct Decl;
struct Stmt;
struct Expr;
// Arguments of a call or attribute, kept in the module's list storage.
using ExprList = std::span<Expr* const>;
enum class Builtin : uint8_t;  // builtins.hpp
struct Param;
struct LocalDecl;

enum class LiteralKind : uint8_t { Bool, Int, Float };

enum class ExprKind : uint8_t { Literal, Ident, Call, Index, Member, Unary, Binary };

enum class UnaryOp : uint8_t { Neg, Not, BitNot, Deref, AddressOf };
enum class BinaryOp : uint8_t {
  Add,
  Sub,
  Mul,
  Div,
  Mod,
  And,
  Or,
  Xor,
  Shl,
  Shr,
  LogicalAnd,
  LogicalOr,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
};
std::string_view spelling(BinaryOp op);

// What an identifier names, filled by the resolver.
enum class RefKind : uint8_t { None, Global, Param, Local, Type, Builtin };

// A swizzle's component indices, at most four.
struct Swizzle {
  std::array<uint8_t, 4> at{};
  uint8_t count = 0;
  void push_back(uint32_t k) { at[count++] = static_cast<uint8_t>(k); }
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  const uint8_t* begin() const { return at.data(); }
  const uint8_t* end() const { return at.data() + count; }
};

// Every expression node of a module is one of these, and each stage after the parser walks
// them all: what the walks read comes first, in one cache line, then the rest by size.
struct Expr {
  ExprKind kind = ExprKind::Literal;
  RefKind ref = RefKind::None;  // resolver: what an identifier names
  Builtin builtin{};            // resolver: the builtin function a Call calls, or Builtin::None
  UnaryOp unary = UnaryOp::Neg;
  BinaryOp binary = BinaryOp::Add;
  LiteralKind literal = LiteralKind::Int;
  bool is_ref = false;           // resolver: a memory view, `type` being the store type
  Stage stage = Stage::Runtime;  // resolver
  // Call: `callee` is an Ident expression; Index/Member/Unary: `lhs` is the operand.
  Expr* lhs = nullptr;
  Expr* rhs = nullptr;
  ExprList args;
  const Decl* global = nullptr;  // resolver: RefKind::Global, or the callee function of a Call
  const Type* type = nullptr;    // resolver: the value's type (for references: the store type)

  Span span{};
  bool bool_value = false;  // Literal
  char suffix = 0;          // Literal
  bool parenthesized = false;
  bool has_templates = false;  // Ident: written with a template list
  uint16_t depth = 1;          // height of this expression's tree; bounded by the parser
  uint64_t int_value = 0;      // Literal
  double float_value = 0.0;    // Literal
  // Ident (also the callee of a Call): the name and its template list.
  std::string_view name;
  std::vector<Expr*> templates;
  Expr* callee = nullptr;
  std::string_view member;
  Span member_span{};

  // Resolver annotations.
  AddressSpace ref_space = AddressSpace::Function;
  Access ref_access = Access::ReadWrite;
  Swizzle swizzle;                   // Member on a vector: component indices
  int32_t member_index = -1;         // Member on a struct
  std::optional<Value> value;        // set for constant expressions the evaluator computed
  const Param* param = nullptr;      // RefKind::Param
  const LocalDecl* local = nullptr;  // RefKind::Local
  const Type* named_type = nullptr;  // RefKind::Type, or the constructed type of a Call
};

struct Attribute {
  std::string_view name;
  Span span{};
  ExprList args;
};

enum class StmtKind : uint8_t {
  Block,
  Local,
  Assign,
  Phony,
  Increment,
  Decrement,
  If,
  Switch,
  Loop,
  For,
  While,
  Break,
  BreakIf,
  Continue,
  Return,
  Discard,
  Call,
  ConstAssert,
};

enum class LocalKind : uint8_t { Var, Let, Const };

struct LocalDecl {
  LocalKind kind = LocalKind::Let;
  std::string_view name;
  Span name_span{};
  Expr* type_expr = nullptr;
  Expr* init = nullptr;
  const Type* type = nullptr;  // resolved store type
  std::optional<Value> value;  // for const
  bool uses_abstract = false;
  uint32_t index = 0;  // its place among its function's locals, in source order
};

struct SwitchClause {
  std::vector<Expr*> selectors;  // empty with `is_default` alone
  bool has_default = false;
  Span span{};
  Stmt* body = nullptr;  // a Block
};

struct Stmt {
  StmtKind kind = StmtKind::Block;
  Span span{};
  std::vector<Stmt*> stmts;  // Block
  LocalDecl* local = nullptr;
  Expr* lhs = nullptr;               // Assign target, Increment/Decrement target
  Expr* expr = nullptr;              // value, condition, selector, call, return value
  std::optional<BinaryOp> compound;  // Assign with an operator
  Stmt* then_block = nullptr;
  Stmt* else_stmt = nullptr;  // a Block or an If
  std::vector<SwitchClause> clauses;
  Stmt* body = nullptr;        // Loop/For/While body
  Stmt* continuing = nullptr;  // Loop's continuing block (may end with BreakIf)
  Stmt* init = nullptr;        // For
  Stmt* update = nullptr;      // For
};

struct Param {
  std::string_view name;
  Span span{};
  Expr* type_expr = nullptr;
  std::vector<Attribute> attrs;
  const Type* type = nullptr;
  uint32_t index = 0;
};

struct StructMember {
  std::string_view name;
  Span span{};
  Expr* type_expr = nullptr;
  std::vector<Attribute> attrs;
};

enum class DeclKind : uint8_t { Var, Const, Override, Alias, Struct, Function, ConstAssert };

enum class ShaderStage : uint8_t { None, Vertex, Fragment, Compute };

struct Decl {
  DeclKind kind = DeclKind::Var;
  std::string_view name;
  Span span{};  // the whole declaration
  Span name_span{};
  std::vector<Attribute> attrs;
  // Var/Const/Override/Alias
  std::vector<Expr*> var_templates;  // var<space, access>
  Expr* type_expr = nullptr;
  Expr* init = nullptr;  // also the ConstAssert expression
  // Struct
  std::vector<StructMember> members;
  // Function
  std::vector<Param> params;
  Expr* return_type_expr = nullptr;
  std::vector<Attribute> return_attrs;
  Stmt* body = nullptr;
  uint32_t local_count = 0;  // the locals the body declares

  // Resolver annotations.
  const Type* type = nullptr;  // var/const/override store type; alias target; struct type
  AddressSpace space = AddressSpace::Handle;
  Access access = Access::Read;
  std::optional<Value> value;  // const
  std::optional<uint32_t> group;
  std::optional<uint32_t> binding;
  ShaderStage stage = ShaderStage::None;
  std::array<uint32_t, 3> workgroup_size{1, 1, 1};
  const Type* return_type = nullptr;
  bool passes_pointers = false;  // a function that calls one with pointer parameters
  bool resolved = false;
  bool resolving = false;
};

// Nodes that keep their address once made, allocated many to a block (a std::deque would give
// nodes as large as these a block each).
template <class T>
class Arena {
 public:
  T& emplace_back() {
    if (blocks_.empty() || used_ == kBlock) {
      blocks_.push_back(std::make_unique<T[]>(kBlock));
      used_ = 0;
    }
    ++size_;
    return blocks_.back()[used_++];
  }
  size_t size() const { return size_; }

 private:
  static constexpr size_t kBlock = 64;
  std::vector<std::unique_ptr<T[]>> blocks_;
  size_t used_ = 0;
  size_t size_ = 0;
};

// Lists of expressions, many to a block; a list never moves once made.
class ExprLists {
 public:
  ExprList copy(std::span<Expr* const> items) {
    if (items.empty()) return {};
    if (blocks_.empty() || used_ + items.size() > capacity_) {
      capacity_ = std::max<size_t>(kBlock, items.size());
      blocks_.push_back(std::make_unique<Expr*[]>(capacity_));
      used_ = 0;
    }
    Expr** at = blocks_.back().get() + used_;
    std::copy(items.begin(), items.end(), at);
    used_ += items.size();
    return {at, items.size()};
  }

 private:
  static constexpr size_t kBlock = 512;
  std::vector<std::unique_ptr<Expr*[]>> blocks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

struct Module {
  std::string_view source;
  std::vector<Decl*> decls;
  TypeTable types;
  Arena<Expr> exprs;
  Arena<Stmt> stmts;
  Arena<Decl> decl_arena;
  Arena<LocalDecl> locals;
  ExprLists lists;
};

}  // namespace qm_wgsl
