// Resolver and type checker.
//
// Sections: helpers and constant values; the resolver; declarations; types from type
// expressions; expressions (identifiers, operators, indexing, calls, constructors); statements;
// builtin functions (dispatch and shared rules, then one section per family: numeric, packing,
// arrays and synchronisation, atomics, textures).

#include "platform/wgsl/resolve.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/assert.hpp"
#include "platform/wgsl/builtins.hpp"
#include "platform/wgsl/failed.hpp"
#include "platform/wgsl/walk.hpp"

namespace qm_wgsl {

namespace {

// How deep declarations may depend on each other (a const naming a const, a function calling
// a function, ...). Each level costs several stack frames of the recursive resolver, large
// ones under the address sanitizer; real shaders stay far below this.
constexpr int kMaxDeclarationDepth = 64;

// Where the resolver records its diagnostic: the first failure is the one reported, and every
// step on the way out returns it as failed.
struct Sink {
  std::optional<Diagnostic> error;
  Failed fail(Span span, std::string message, std::string label = {},
              std::vector<Note> notes = {}) {
    if (!error)
      error = make_diagnostic(span, std::move(message), std::move(label), std::move(notes));
    return {};
  }
};

// ---- helpers and constant values ------------------------------------------------------------

uint64_t flat_count(const Type* t) {
  switch (t->kind) {
    case TypeKind::Vector: return t->width;
    case TypeKind::Matrix: return uint64_t{t->width} * t->rows;
    case TypeKind::Array: return t->count * flat_count(t->elem);
    case TypeKind::Struct: {
      uint64_t n = 0;
      for (const auto& m : t->members) n += flat_count(m.type);
      return n;
    }
    default: return 1;
  }
}

bool is_int_kind(TypeKind k) {
  return k == TypeKind::AbstractInt || k == TypeKind::I32 || k == TypeKind::U32;
}
bool is_float_kind(TypeKind k) { return k == TypeKind::AbstractFloat || k == TypeKind::F32; }

// Checks that `s`, of scalar type `t`, is representable; fails at `span` if not.
[[nodiscard]] bool check_representable(Sink& sink, const Type* t, const Scalar& s, Span span) {
  switch (t->kind) {
    case TypeKind::I32:
      if (s.i < INT32_MIN || s.i > INT32_MAX)
        return sink.fail(span, fmt::format("value {} cannot be represented as i32", s.i));
      break;
    case TypeKind::U32:
      if (s.i < 0 || s.i > UINT32_MAX)
        return sink.fail(span, fmt::format("value {} cannot be represented as u32", s.i));
      break;
    case TypeKind::F32:
      if (!std::isfinite(s.f) || std::fabs(s.f) > FLT_MAX)
        return sink.fail(span, fmt::format("value {} cannot be represented as f32", s.f));
      break;
    case TypeKind::AbstractFloat:
      if (!std::isfinite(s.f)) return sink.fail(span, "constant expression is not finite");
      break;
    default: break;
  }
  return true;
}

Scalar convert_scalar(const Type* from, const Type* to, Scalar s) {
  Scalar r = s;
  if (is_int_kind(from->kind) && is_float_kind(to->kind)) r.f = static_cast<double>(s.i);
  if (is_float_kind(from->kind) && is_int_kind(to->kind)) {
    // Float to integer conversion rounds toward zero and saturates at the integer type's
    // limits as the source type holds them: an f32 saturates at the largest f32 in range
    // (2^31 - 128 for i32), an abstract float, a double, at the limit itself.
    const bool f32 = from->kind == TypeKind::F32;
    const double lo = to->kind == TypeKind::U32   ? 0.0
                      : to->kind == TypeKind::I32 ? -2147483648.0
                                                  : -9.2e18;
    const double hi = to->kind == TypeKind::U32   ? (f32 ? 4294967040.0 : 4294967295.0)
                      : to->kind == TypeKind::I32 ? (f32 ? 2147483520.0 : 2147483647.0)
                                                  : 9.2e18;
    r.i = static_cast<int64_t>(std::trunc(std::clamp(s.f, lo, hi)));
  }
  if (from->kind == TypeKind::Bool && to->kind != TypeKind::Bool) {
    r.i = s.b ? 1 : 0;
    r.f = s.b ? 1.0 : 0.0;
  }
  if (to->kind == TypeKind::Bool && from->kind != TypeKind::Bool)
    r.b = is_int_kind(from->kind) ? s.i != 0 : s.f != 0.0;
  if (to->kind == TypeKind::F32) r.f = static_cast<double>(static_cast<float>(r.f));
  return r;
}

// ---- the resolver ---------------------------------------------------------------------------

// The names declared in a function, innermost last; each scope starts at an index into them.
// A lookup walks back from the innermost declaration, so shadowing falls out, and functions
// hold few enough names that the walk beats a map.
class Scopes {
 public:
  struct Entry {
    std::string_view name;
    Param* param = nullptr;
    LocalDecl* local = nullptr;
  };
  void open() { starts_.push_back(entries_.size()); }
  void close() {
    entries_.resize(starts_.back());
    starts_.pop_back();
  }
  const Entry* find(std::string_view name) const {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->name == name) return &*it;
    return nullptr;
  }
  bool in_innermost(std::string_view name) const {
    for (size_t i = starts_.back(); i < entries_.size(); ++i)
      if (entries_[i].name == name) return true;
    return false;
  }
  void declare(std::string_view name, Param* p, LocalDecl* l) { entries_.push_back({name, p, l}); }

 private:
  std::vector<Entry> entries_;
  std::vector<size_t> starts_;
};

class Resolver {
 public:
  explicit Resolver(Module& m) : m_(m), T(m.types) {}
  [[nodiscard]] bool run();
  // The diagnostic of a failed run.
  std::optional<Diagnostic>& error() { return sink_.error; }

 private:
  // Every step below that can fail returns failed (false, a null pointer, an empty optional)
  // after recording the diagnostic here.
  Failed fail(Span span, std::string message, std::string label = {},
              std::vector<Note> notes = {}) {
    return sink_.fail(span, std::move(message), std::move(label), std::move(notes));
  }
  [[nodiscard]] bool check_representable(const Type* t, const Scalar& s, Span span) {
    return qm_wgsl::check_representable(sink_, t, s, span);
  }
  // declarations
  [[nodiscard]] bool declare_globals();
  [[nodiscard]] bool resolve_decl(Decl* d);
  [[nodiscard]] bool resolve_struct(Decl* d);
  [[nodiscard]] bool resolve_var(Decl* d);
  std::map<uint64_t, const Decl*> override_ids_;
  [[nodiscard]] bool resolve_function(Decl* d);
  [[nodiscard]] bool check_io_keywords(const Attribute& a);
  // types (null: failed)
  [[nodiscard]] const Type* type_of(Expr* e);
  // Whether it failed; `out` is the type, or null when `e` names no builtin type.
  [[nodiscard]] bool maybe_builtin_type(Expr* e, const Type*& out);
  [[nodiscard]] std::optional<uint64_t> const_u64(Expr* e, std::string_view what,
                                                  bool allow_zero = false);
  // Address spaces, access modes and texel formats are predeclared names: a declaration of the
  // same name, in the function or the module, hides them (WGSL "Predeclared enumerants").
  [[nodiscard]] bool enumerant(const Expr* e,
                               std::string_view what = "an address space or access mode") {
    if (const Scopes::Entry* f = scopes_.find(e->name))
      return fail(e->span,
                  fmt::format("this name is declared in the function and no longer names {}", what),
                  "", {note_at(f->param ? f->param->span : f->local->name_span, "declared here")});
    if (auto it = globals_.find(e->name); it != globals_.end())
      return fail(e->span,
                  fmt::format("this name is declared by the module and no longer names {}", what),
                  "", {note_at(it->second->name_span, "declared here")});
    return true;
  }
  [[nodiscard]] bool io_location(const Attribute& a) {
    if (a.args.size() != 1) return fail(a.span, "@location takes one argument");
    return const_u64(a.args[0], "a location", true).has_value();
  }
  // expressions
  [[nodiscard]] bool expr(Expr* e);
  [[nodiscard]] bool ident(Expr* e, bool take_value = true);
  [[nodiscard]] bool unary(Expr* e);
  [[nodiscard]] bool binary(Expr* e);
  [[nodiscard]] bool index(Expr* e);
  [[nodiscard]] bool member(Expr* e);
  [[nodiscard]] bool call(Expr* e);
  [[nodiscard]] bool construct(Expr* e, const Type* t);
  [[nodiscard]] bool infer_construct(Expr* e);
  [[nodiscard]] bool convert(Expr* e, const Type* to, std::string_view what);
  [[nodiscard]] bool materialize(Expr* e) {
    if (e->type && e->type->is_abstract()) return convert(e, T.concretize(e->type), "value");
    return true;
  }
  [[nodiscard]] bool require_value(Expr* e);
  // Null: failed.
  [[nodiscard]] const Type* common_type(std::span<Expr* const> es, Span span);
  Stage merge_stage(std::span<Expr* const> es) {
    Stage s = Stage::Const;
    for (Expr* a : es) s = std::max(s, a->stage);
    return s;
  }
  // statements: each returns the statement's behaviours (WGSL "Behavior analysis")
  enum Behavior : uint8_t { kNext = 1, kReturn = 2, kBreak = 4, kContinue = 8 };
  // (an empty optional: failed)
  using Behaviors = std::optional<uint8_t>;
  [[nodiscard]] Behaviors stmt(Stmt* s);
  [[nodiscard]] Behaviors block(Stmt* s, bool new_scope = true);
  [[nodiscard]] Behaviors variable_statement(Stmt* s);
  [[nodiscard]] Behaviors assignment_statement(Stmt* s);
  [[nodiscard]] bool compound_assignment(Stmt* s);
  [[nodiscard]] bool nonzero_divisor(BinaryOp op, const Expr* divisor);
  [[nodiscard]] Behaviors increment_statement(Stmt* s);
  [[nodiscard]] Behaviors if_statement(Stmt* s);
  [[nodiscard]] Behaviors switch_statement(Stmt* s);
  [[nodiscard]] Behaviors loop_statement(Stmt* s);
  [[nodiscard]] bool check_continues(const Stmt* s);
  [[nodiscard]] Behaviors for_statement(Stmt* s);
  [[nodiscard]] Behaviors while_statement(Stmt* s);
  [[nodiscard]] Behaviors return_statement(Stmt* s);
  [[nodiscard]] Behaviors call_statement(Stmt* s);
  // Runs `body` as the body of a loop: break and continue belong to it, not to a switch around.
  template <class F>
  [[nodiscard]] Behaviors in_loop(F body);
  [[nodiscard]] bool declare_local(std::string_view name, Span span, Param* p, LocalDecl* l);
  [[nodiscard]] bool assign_target(Expr* lhs, Span span);
  // builtin functions, typed by family from their rows in the builtin table
  [[nodiscard]] bool builtin_call(Expr* e);
  [[nodiscard]] bool evaluate(Expr* e, const BuiltinDef& b);
  [[nodiscard]] bool builtin_arity(Expr* e, size_t lo, size_t hi);
  [[nodiscard]] bool builtin_runtime(Expr* e);
  Failed bad_builtin_arg(const Expr* e, const Expr* x, std::string_view want);
  // Null: failed.
  [[nodiscard]] const Type* componentwise(Expr* e, size_t args, uint8_t allow,
                                          std::string_view want);
  [[nodiscard]] bool type_numeric(Expr* e, const BuiltinDef& b);
  [[nodiscard]] bool split_float(Expr* e, const BuiltinDef& b);
  const Type* fixed_type(FixedType f);
  [[nodiscard]] bool type_packing(Expr* e, const BuiltinDef& b);
  [[nodiscard]] bool type_array(Expr* e, const BuiltinDef& b);
  [[nodiscard]] bool type_synchronization(Expr* e, const BuiltinDef& b);
  [[nodiscard]] bool type_atomic(Expr* e, const BuiltinDef& b);
  [[nodiscard]] bool type_texture(Expr* e, const BuiltinDef& b);

  Module& m_;
  TypeTable& T;
  std::unordered_map<std::string_view, Decl*> globals_;
  Scopes scopes_;
  Decl* fn_ = nullptr;
  int loops_ = 0;
  int switches_ = 0;
  bool in_continuing_ = false;  // inside a continuing block, however deep: no return
  // The loop depth whose continuing block the statements are in (-1: none). Only a break or
  // continue of that very loop is refused; a loop nested in the continuing block has its own.
  int continuing_loop_ = -1;
  int decl_depth_ = 0;
  Sink sink_;
};

// ---- declarations ---------------------------------------------------------------------------

bool is_builtin_type_name(std::string_view n);

bool Resolver::declare_globals() {
  for (Decl* d : m_.decls) {
    if (d->kind == DeclKind::ConstAssert) continue;
    auto [it, inserted] = globals_.emplace(d->name, d);
    if (!inserted)
      return fail(d->name_span, "redeclaration of a module-scope name", "declared again here",
                  {note_at(it->second->name_span, "first declared here")});
  }
  return true;
}

bool Resolver::run() {
  QM_WGSL_TRY(declare_globals());
  for (Decl* d : m_.decls) QM_WGSL_TRY(resolve_decl(d));
  return true;
}

bool Resolver::resolve_decl(Decl* d) {
  if (d->resolved) return true;
  if (d->resolving) {
    return fail(
        d->name_span,
        d->kind == DeclKind::Function ? "recursion is not allowed" : "declaration refers to itself",
        "this declaration is part of a cycle");
  }
  // Declarations resolve on first use, recursively: bound the chain so that the stack is.
  if (++decl_depth_ > kMaxDeclarationDepth)
    return fail(d->name_span, "declarations depend on each other too deeply");
  d->resolving = true;
  // Each declaration is checked outside any function's scope.
  Scopes saved_scopes = std::exchange(scopes_, Scopes{});
  Decl* saved_fn = fn_;
  fn_ = nullptr;
  const int saved_loops = loops_, saved_switches = switches_;
  const bool saved_cont = in_continuing_;
  const int saved_continuing_loop = continuing_loop_;
  loops_ = switches_ = 0;
  in_continuing_ = false;
  continuing_loop_ = -1;
  switch (d->kind) {
    case DeclKind::Struct: QM_WGSL_TRY(resolve_struct(d)); break;
    case DeclKind::Alias:
      d->type = type_of(d->type_expr);
      QM_WGSL_TRY(d->type);
      break;
    case DeclKind::Var:
    case DeclKind::Const:
    case DeclKind::Override: QM_WGSL_TRY(resolve_var(d)); break;
    case DeclKind::Function: QM_WGSL_TRY(resolve_function(d)); break;
    case DeclKind::ConstAssert: {
      QM_WGSL_TRY(expr(d->init));
      if (d->init->type->kind != TypeKind::Bool)
        return fail(d->init->span, "const_assert needs a bool");
      if (!d->init->value) return fail(d->init->span, "const_assert needs a constant expression");
      if (!d->init->value->c[0].b) return fail(d->init->span, "const_assert failed");
      break;
    }
  }
  scopes_ = std::move(saved_scopes);
  fn_ = saved_fn;
  loops_ = saved_loops;
  switches_ = saved_switches;
  in_continuing_ = saved_cont;
  continuing_loop_ = saved_continuing_loop;
  d->resolving = false;
  d->resolved = true;
  --decl_depth_;
  return true;
}

bool Resolver::resolve_struct(Decl* d) {
  if (d->members.empty()) return fail(d->name_span, "structs must have at least one member");
  Type* s = T.new_struct(std::string(d->name));
  s->decl_begin = d->name_span.begin;
  d->type = s;
  uint64_t offset = 0;
  uint32_t align = 1;
  std::set<std::string_view> names;
  for (size_t i = 0; i < d->members.size(); ++i) {
    StructMember& sm = d->members[i];
    if (!names.insert(sm.name).second) return fail(sm.span, "duplicate member name");
    const Type* mt = type_of(sm.type_expr);
    QM_WGSL_TRY(mt);
    if (mt->is_override_sized())
      return fail(sm.type_expr->span,
                  "an array sized by an override can only be a workgroup variable's type");
    if (mt->kind == TypeKind::Array && mt->count == 0 && i + 1 != d->members.size())
      return fail(sm.type_expr->span,
                  "a runtime-sized array must be the last member of its struct");
    if (!(mt->is_constructible() || mt->kind == TypeKind::Atomic ||
          (mt->kind == TypeKind::Array && (mt->count == 0 || mt->has_fixed_footprint())) ||
          (mt->kind == TypeKind::Struct && mt->has_fixed_footprint()) || mt->has_fixed_footprint()))
      return fail(sm.type_expr->span,
                  fmt::format("type {} cannot be a struct member", type_name(mt)));
    if (mt->kind == TypeKind::Struct && !mt->members.empty() &&
        mt->members.back().type->kind == TypeKind::Array && mt->members.back().type->count == 0)
      return fail(sm.type_expr->span,
                  "a struct with a runtime-sized array cannot be a struct member");
    StructMemberInfo info;
    info.name = std::string(sm.name);
    info.type = mt;
    uint64_t m_align = align_of(mt), m_size = size_of(mt);
    for (const Attribute& a : sm.attrs) {
      if (a.name == "align") {
        if (a.args.size() != 1) return fail(a.span, "@align takes one argument");
        const auto alignment = const_u64(a.args[0], "an alignment");
        QM_WGSL_TRY(alignment);
        const uint64_t v = *alignment;
        if (v == 0 || (v & (v - 1)) != 0) return fail(a.span, "@align must be a power of two");
        if (v < m_align && mt->is_host_shareable())
          return fail(a.span, fmt::format("@align({}) is smaller than the type's alignment {}", v,
                                          m_align));
        m_align = v;
      } else if (a.name == "size") {
        if (a.args.size() != 1) return fail(a.span, "@size takes one argument");
        const auto size = const_u64(a.args[0], "a size");
        QM_WGSL_TRY(size);
        const uint64_t v = *size;
        if (v < m_size)
          return fail(a.span,
                      fmt::format("@size({}) is smaller than the type's size {}", v, m_size));
        m_size = v;
      } else if (a.name == "location") {
        if (a.args.size() != 1) return fail(a.span, "@location takes one argument");
        QM_WGSL_TRY(io_location(a));
        info.location = static_cast<uint32_t>(a.args[0]->value->c[0].i);
      } else if (a.name == "builtin") {
        QM_WGSL_TRY(check_io_keywords(a));
        info.builtin = std::string(a.args[0]->name);
      } else if (a.name == "interpolate") {
        QM_WGSL_TRY(check_io_keywords(a));
        info.interpolate = std::string(a.args[0]->name);
        if (a.args.size() > 1) info.interpolate_sampling = std::string(a.args[1]->name);
      } else if (a.name == "invariant") {
        QM_WGSL_TRY(check_io_keywords(a));
      } else {
        return fail(a.span, "this attribute is not allowed on a struct member");
      }
    }
    if (m_size > UINT32_MAX || offset > UINT32_MAX) return fail(sm.span, "the struct is too large");
    offset = round_up(m_align, offset);
    info.offset = static_cast<uint32_t>(offset);
    info.align = static_cast<uint32_t>(m_align);
    info.size = static_cast<uint32_t>(m_size);
    offset += m_size;
    align = std::max<uint32_t>(align, static_cast<uint32_t>(m_align));
    s->members.push_back(std::move(info));
  }
  s->struct_align = align;
  const uint64_t size = round_up(align, offset);
  if (size > UINT32_MAX) return fail(d->name_span, "the struct is too large");
  s->struct_size = static_cast<uint32_t>(size);
  return true;
}

std::optional<uint64_t> Resolver::const_u64(Expr* e, std::string_view what, bool allow_zero) {
  QM_WGSL_TRY(expr(e));
  if (!e->type->is_integer_scalar())
    return fail(e->span, fmt::format("{} must be an integer", what));
  if (e->type->kind == TypeKind::AbstractInt) QM_WGSL_TRY(convert(e, T.i32(), what));
  if (e->stage != Stage::Const)
    return fail(e->span, fmt::format("{} must be a constant expression", what));
  if (!e->value) return fail(e->span, "this constant expression could not be evaluated");
  const int64_t v = e->value->c[0].i;
  if (v < 0 || (v == 0 && !allow_zero))
    return fail(e->span, fmt::format("{} must be {}", what,
                                     allow_zero ? "zero or more" : "greater than zero"));
  return static_cast<uint64_t>(v);
}

bool Resolver::resolve_var(Decl* d) {
  const Type* declared = d->type_expr ? type_of(d->type_expr) : nullptr;
  if (d->type_expr) QM_WGSL_TRY(declared);
  if (d->kind == DeclKind::Const) {
    if (!d->init) return fail(d->name_span, "a const needs an initializer");
    QM_WGSL_TRY(expr(d->init));
    QM_WGSL_TRY(require_value(d->init));
    if (d->init->stage != Stage::Const)
      return fail(d->init->span, "a const's initializer must be a constant expression");
    if (declared) QM_WGSL_TRY(convert(d->init, declared, "initializer"));
    d->type = declared ? declared : d->init->type;
    if (!d->type->is_constructible())
      return fail(d->init->span, fmt::format("type {} cannot be a const", type_name(d->type)));
    d->value = d->init->value;
    return true;
  }
  if (d->kind == DeclKind::Override) {
    if (d->init) {
      QM_WGSL_TRY(expr(d->init));
      QM_WGSL_TRY(require_value(d->init));
      if (d->init->stage == Stage::Runtime)
        return fail(d->init->span, "an override's initializer must be an override expression");
      if (declared)
        QM_WGSL_TRY(convert(d->init, declared, "initializer"));
      else
        QM_WGSL_TRY(materialize(d->init));
    }
    if (!declared && !d->init)
      return fail(d->name_span, "an override needs a type or an initializer");
    d->type = declared ? declared : d->init->type;
    if (!d->type->is_scalar() || d->type->is_abstract())
      return fail(d->name_span, "an override must be a scalar");
    for (const Attribute& a : d->attrs) {
      if (a.name != "id") return fail(a.span, "this attribute is not allowed on an override");
      if (a.args.size() != 1) return fail(a.span, "@id takes one argument");
      const auto given = const_u64(a.args[0], "an override id", true);
      QM_WGSL_TRY(given);
      const uint64_t id = *given;
      if (id > 65535) return fail(a.span, "an override id must be below 65536");
      // Pipelines name overrides by id, so two with one id could not be told apart.
      if (auto [it, fresh] = override_ids_.emplace(id, d); !fresh)
        return fail(a.span,
                    fmt::format("override id {} is already used by '{}'", id, it->second->name), "",
                    {note_at(it->second->name_span, "first used here")});
    }
    return true;
  }
  // var
  AddressSpace space = AddressSpace::Handle;
  Access access = Access::ReadWrite;
  bool has_space = false, has_access = false;
  if (!d->var_templates.empty()) {
    if (d->var_templates.size() > 2)
      return fail(d->var_templates[2]->span, "too many template arguments");
    Expr* s = d->var_templates[0];
    static const std::map<std::string_view, AddressSpace> spaces = {
        {"function", AddressSpace::Function},
        {"private", AddressSpace::Private},
        {"workgroup", AddressSpace::Workgroup},
        {"uniform", AddressSpace::Uniform},
        {"storage", AddressSpace::Storage}};
    if (s->kind != ExprKind::Ident || s->has_templates || !spaces.contains(s->name))
      return fail(s->span, "unknown address space");
    QM_WGSL_TRY(enumerant(s));
    space = spaces.at(s->name);
    if (space == AddressSpace::Function)
      return fail(s->span, "module-scope variables cannot be in the function address space");
    has_space = true;
    access = space == AddressSpace::Storage || space == AddressSpace::Uniform ? Access::Read
                                                                              : Access::ReadWrite;
    if (d->var_templates.size() == 2) {
      Expr* a = d->var_templates[1];
      static const std::map<std::string_view, Access> modes = {
          {"read", Access::Read}, {"write", Access::Write}, {"read_write", Access::ReadWrite}};
      if (a->kind != ExprKind::Ident || a->has_templates || !modes.contains(a->name))
        return fail(a->span, "unknown access mode");
      QM_WGSL_TRY(enumerant(a));
      if (space != AddressSpace::Storage)
        return fail(a->span, "only storage variables take an access mode");
      access = modes.at(a->name);
      if (access == Access::Write) return fail(a->span, "storage variables cannot be write-only");
      has_access = true;
    }
  }
  (void)has_access;
  if (d->init) {
    QM_WGSL_TRY(expr(d->init));
    QM_WGSL_TRY(require_value(d->init));
    if (!has_space || space != AddressSpace::Private)
      return fail(d->init->span, "only private variables may have an initializer at module scope");
    if (d->init->stage == Stage::Runtime)
      return fail(d->init->span,
                  "a module-scope initializer must be a constant or override expression");
    if (declared)
      QM_WGSL_TRY(convert(d->init, declared, "initializer"));
    else
      QM_WGSL_TRY(materialize(d->init));
  }
  if (!declared && !d->init) return fail(d->name_span, "a variable needs a type or an initializer");
  const Type* t = declared ? declared : d->init->type;
  d->type = t;
  if (t->is_override_sized() && !(has_space && space == AddressSpace::Workgroup))
    return fail(d->type_expr ? d->type_expr->span : d->name_span,
                "an array sized by an override can only be a workgroup variable's type");
  const bool is_handle = t->kind == TypeKind::Texture || t->kind == TypeKind::Sampler ||
                         t->kind == TypeKind::BindingArray;
  if (!has_space) {
    if (!is_handle)
      return fail(d->name_span, "a module-scope variable needs an address space",
                  "add one: var<private>, var<uniform>, ...");
    space = AddressSpace::Handle;
    access = Access::Read;
  } else if (is_handle) {
    return fail(d->name_span, "textures and samplers take no address space");
  }
  d->space = space;
  d->access = access;
  switch (space) {
    case AddressSpace::Private:
    case AddressSpace::Workgroup:
      if (space == AddressSpace::Private && !t->is_constructible())
        return fail(
            d->type_expr ? d->type_expr->span : d->name_span,
            fmt::format("type {} cannot be stored in the private address space", type_name(t)));
      if (space == AddressSpace::Workgroup && !t->has_fixed_footprint() && !t->is_override_sized())
        return fail(
            d->type_expr ? d->type_expr->span : d->name_span,
            fmt::format("type {} cannot be stored in the workgroup address space", type_name(t)));
      break;
    case AddressSpace::Uniform:
      if (!t->is_host_shareable() || !t->is_constructible())
        return fail(
            d->type_expr->span,
            fmt::format("type {} cannot be stored in the uniform address space", type_name(t)));
      break;
    case AddressSpace::Storage:
      if (!t->is_host_shareable())
        return fail(
            d->type_expr->span,
            fmt::format("type {} cannot be stored in the storage address space", type_name(t)));
      break;
    default: break;
  }
  if (t->kind == TypeKind::Atomic ||
      (t->kind == TypeKind::Array && t->elem->kind == TypeKind::Atomic)) {
    if (!(space == AddressSpace::Workgroup ||
          (space == AddressSpace::Storage && access == Access::ReadWrite)))
      return fail(d->name_span, "atomics must be in workgroup or read_write storage variables");
  }
  const bool is_resource = space == AddressSpace::Uniform || space == AddressSpace::Storage ||
                           space == AddressSpace::Handle;
  for (const Attribute& a : d->attrs) {
    if (a.name == "group" || a.name == "binding") {
      if (!is_resource)
        return fail(a.span, fmt::format("@{} is only for resource variables", a.name));
      if (a.args.size() != 1) return fail(a.span, fmt::format("@{} takes one argument", a.name));
      const auto number = const_u64(a.args[0], a.name == "group" ? "a group" : "a binding", true);
      QM_WGSL_TRY(number);
      const uint64_t v = *number;
      if (v > UINT32_MAX) return fail(a.span, "the number is too large");
      (a.name == "group" ? d->group : d->binding) = static_cast<uint32_t>(v);
    } else {
      return fail(a.span, "this attribute is not allowed on a variable");
    }
  }
  if (is_resource && (!d->group || !d->binding))
    return fail(d->name_span, "resource variables need @group and @binding");
  return true;
}

bool Resolver::resolve_function(Decl* d) {
  for (const Attribute& a : d->attrs) {
    if (a.name == "vertex")
      d->stage = ShaderStage::Vertex;
    else if (a.name == "fragment")
      d->stage = ShaderStage::Fragment;
    else if (a.name == "compute")
      d->stage = ShaderStage::Compute;
    else if (a.name == "workgroup_size") {
      if (a.args.empty() || a.args.size() > 3)
        return fail(a.span, "@workgroup_size takes one to three arguments");
      const Type* first = nullptr;
      for (size_t i = 0; i < a.args.size(); ++i) {
        QM_WGSL_TRY(expr(a.args[i]));
        Expr* e = a.args[i];
        if (!e->type->is_integer_scalar()) return fail(e->span, "workgroup sizes must be integers");
        if (e->stage == Stage::Runtime)
          return fail(e->span, "workgroup sizes must be constant or override expressions");
        if (!e->type->is_abstract()) {
          if (first && first != e->type)
            return fail(e->span, "workgroup sizes must all have the same type");
          first = e->type;
        }
        if (e->value) {
          if (e->value->c[0].i <= 0)
            return fail(e->span, "workgroup sizes must be greater than zero");
          if (e->value->c[0].i > 65535) return fail(e->span, "workgroup size is too large");
          d->workgroup_size[i] = static_cast<uint32_t>(e->value->c[0].i);
        } else if (e->stage == Stage::Const) {
          return fail(e->span, "this constant expression could not be evaluated");
        }
      }
    } else if (a.name == "must_use") {
    } else {
      return fail(a.span, "this attribute is not allowed on a function");
    }
  }
  if (d->stage == ShaderStage::None) {
    for (const Attribute& a : d->attrs)
      if (a.name == "workgroup_size")
        return fail(a.span, "@workgroup_size is only for compute entry points");
  }
  scopes_.open();
  std::set<std::string_view> names;
  for (Param& p : d->params) {
    p.type = type_of(p.type_expr);
    QM_WGSL_TRY(p.type);
    if (!p.type->is_constructible() && p.type->kind != TypeKind::Ptr &&
        p.type->kind != TypeKind::Texture && p.type->kind != TypeKind::Sampler)
      return fail(p.type_expr->span,
                  fmt::format("type {} cannot be a parameter", type_name(p.type)));
    if (p.type->kind == TypeKind::Ptr && p.type->space != AddressSpace::Function &&
        p.type->space != AddressSpace::Private && p.type->space != AddressSpace::Workgroup &&
        p.type->space != AddressSpace::Storage && p.type->space != AddressSpace::Uniform)
      return fail(
          p.type_expr->span,
          "pointer parameters must be in the function, private, workgroup, uniform or storage "
          "address space");
    for (const Attribute& a : p.attrs) {
      if (d->stage == ShaderStage::None)
        return fail(a.span, "attributes on parameters are only for entry points");
      if (a.name == "location")
        QM_WGSL_TRY(io_location(a));
      else
        QM_WGSL_TRY(check_io_keywords(a));
      if (a.name != "location" && a.name != "builtin" && a.name != "interpolate" &&
          a.name != "invariant")
        return fail(a.span, "this attribute is not allowed on a parameter");
    }
  }
  d->return_type = d->return_type_expr ? type_of(d->return_type_expr) : T.void_type();
  QM_WGSL_TRY(d->return_type);
  if (d->return_type_expr && !d->return_type->is_constructible())
    return fail(d->return_type_expr->span,
                fmt::format("type {} cannot be returned", type_name(d->return_type)));
  if (d->stage == ShaderStage::None && !d->return_attrs.empty())
    return fail(d->return_attrs[0].span, "attributes on return types are only for entry points");
  for (const Attribute& a : d->return_attrs) {
    if (a.name == "location")
      QM_WGSL_TRY(io_location(a));
    else
      QM_WGSL_TRY(check_io_keywords(a));
    if (a.name != "location" && a.name != "builtin" && a.name != "interpolate" &&
        a.name != "invariant")
      return fail(a.span, "this attribute is not allowed on a return type");
  }
  // The parameters are in scope in the body only, not in the types of the signature.
  for (Param& p : d->params) QM_WGSL_TRY(declare_local(p.name, p.span, &p, nullptr));
  fn_ = d;
  const Behaviors b = block(d->body, false);
  QM_WGSL_TRY(b);
  if (d->return_type_expr && (*b & kNext))
    return fail(d->body->span, "missing return at the end of a function that returns a value",
                "control can reach the end of this body");
  scopes_.close();
  return true;
}

// @builtin and @interpolate take bare keywords (WGSL "Attributes").
bool Resolver::check_io_keywords(const Attribute& a) {
  // The keyword `x` spells; empty: failed.
  auto keyword = [&](const Expr* x) -> std::optional<std::string_view> {
    if (x->kind != ExprKind::Ident || x->has_templates)
      return fail(x->span, fmt::format("@{} takes a keyword here", a.name));
    return x->name;
  };
  if (a.name == "builtin") {
    if (a.args.size() != 1) return fail(a.span, "@builtin takes one builtin value name");
    const auto name = keyword(a.args[0]);
    QM_WGSL_TRY(name);
    if (!find_builtin_value(*name)) return fail(a.args[0]->span, "unknown builtin value");
  } else if (a.name == "interpolate") {
    if (a.args.empty() || a.args.size() > 2)
      return fail(a.span, "@interpolate takes a type and an optional sampling");
    const auto given_type = keyword(a.args[0]);
    QM_WGSL_TRY(given_type);
    const std::string_view type = *given_type;
    if (type != "perspective" && type != "linear" && type != "flat")
      return fail(a.args[0]->span, "unknown interpolation type");
    if (a.args.size() == 2) {
      const auto given_sampling = keyword(a.args[1]);
      QM_WGSL_TRY(given_sampling);
      const std::string_view sampling = *given_sampling;
      const bool ok =
          type == "flat" ? (sampling == "first" || sampling == "either")
                         : (sampling == "center" || sampling == "centroid" || sampling == "sample");
      if (!ok)
        return fail(a.args[1]->span,
                    "this interpolation sampling does not fit the interpolation type");
    }
  } else if (a.name == "invariant") {
    if (!a.args.empty()) return fail(a.span, "@invariant takes no arguments");
  }
  return true;
}

// ---- types from type expressions ------------------------------------------------------------

bool is_builtin_type_name(std::string_view n) {
  static const std::set<std::string_view> names = {"bool",
                                                   "i32",
                                                   "u32",
                                                   "f32",
                                                   "f16",
                                                   "vec2",
                                                   "vec3",
                                                   "vec4",
                                                   "mat2x2",
                                                   "mat2x3",
                                                   "mat2x4",
                                                   "mat3x2",
                                                   "mat3x3",
                                                   "mat3x4",
                                                   "mat4x2",
                                                   "mat4x3",
                                                   "mat4x4",
                                                   "array",
                                                   "atomic",
                                                   "ptr",
                                                   "sampler",
                                                   "sampler_comparison",
                                                   "texture_2d",
                                                   "texture_2d_array",
                                                   "texture_cube",
                                                   "texture_cube_array",
                                                   "texture_3d",
                                                   "texture_multisampled_2d",
                                                   "texture_depth_2d",
                                                   "texture_depth_2d_array",
                                                   "texture_depth_cube",
                                                   "texture_depth_cube_array",
                                                   "texture_depth_multisampled_2d",
                                                   "binding_array",
                                                   "texture_1d",
                                                   "texture_external",
                                                   "texture_storage_1d",
                                                   "texture_storage_2d",
                                                   "texture_storage_2d_array",
                                                   "texture_storage_3d",
                                                   "vec2i",
                                                   "vec3i",
                                                   "vec4i",
                                                   "vec2u",
                                                   "vec3u",
                                                   "vec4u",
                                                   "vec2f",
                                                   "vec3f",
                                                   "vec4f",
                                                   "vec2h",
                                                   "vec3h",
                                                   "vec4h",
                                                   "mat2x2f",
                                                   "mat2x3f",
                                                   "mat2x4f",
                                                   "mat3x2f",
                                                   "mat3x3f",
                                                   "mat3x4f",
                                                   "mat4x2f",
                                                   "mat4x3f",
                                                   "mat4x4f",
                                                   "mat2x2h",
                                                   "mat2x3h",
                                                   "mat2x4h",
                                                   "mat3x2h",
                                                   "mat3x3h",
                                                   "mat3x4h",
                                                   "mat4x2h",
                                                   "mat4x3h",
                                                   "mat4x4h"};
  return names.contains(n);
}

bool Resolver::maybe_builtin_type(Expr* e, const Type*& out) {
  const std::string_view n = e->name;
  out = nullptr;
  // `t`, for a type that takes no template arguments.
  auto plain = [&](const Type* t) -> bool {
    if (e->has_templates)
      return fail(e->span, fmt::format("type {} takes no template arguments", n));
    out = t;
    return true;
  };
  auto arg_count = [&](size_t lo, size_t hi) -> bool {
    if (e->templates.size() < lo || e->templates.size() > hi)
      return fail(e->span,
                  lo == hi
                      ? fmt::format("{} takes {} template argument{}", n, lo, lo == 1 ? "" : "s")
                      : fmt::format("{} takes {} to {} template arguments", n, lo, hi));
    return true;
  };
  if (n == "f16" ||
      (n.size() >= 5 && n.back() == 'h' && (n.starts_with("vec") || n.starts_with("mat"))))
    return fail(e->span, "f16 is not supported");
  if (n == "bool") return plain(T.boolean());
  if (n == "i32") return plain(T.i32());
  if (n == "u32") return plain(T.u32());
  if (n == "f32") return plain(T.f32());
  auto scalar_of = [&](char c) { return c == 'i' ? T.i32() : c == 'u' ? T.u32() : T.f32(); };
  if (n.size() == 5 && n.starts_with("vec") && n[3] >= '2' && n[3] <= '4' &&
      (n[4] == 'i' || n[4] == 'u' || n[4] == 'f')) {
    return plain(T.vec(n[3] - '0', scalar_of(n[4])));
  }
  if (n.size() == 7 && n.starts_with("mat") && n[6] == 'f' && n[4] == 'x' && n[3] >= '2' &&
      n[3] <= '4' && n[5] >= '2' && n[5] <= '4') {
    return plain(T.mat(n[3] - '0', n[5] - '0', T.f32()));
  }
  if (n == "vec2" || n == "vec3" || n == "vec4") {
    if (!e->has_templates) return true;  // inferred constructor only
    QM_WGSL_TRY(arg_count(1, 1));
    const Type* s = type_of(e->templates[0]);
    QM_WGSL_TRY(s);
    if (!s->is_scalar() || s->is_abstract())
      return fail(e->templates[0]->span, "vector components must be scalars");
    out = T.vec(n[3] - '0', s);
    return true;
  }
  if (n.size() == 6 && n.starts_with("mat") && n[4] == 'x' && n[3] >= '2' && n[3] <= '4' &&
      n[5] >= '2' && n[5] <= '4') {
    if (!e->has_templates) return true;
    QM_WGSL_TRY(arg_count(1, 1));
    const Type* s = type_of(e->templates[0]);
    QM_WGSL_TRY(s);
    if (s->kind != TypeKind::F32)
      return fail(e->templates[0]->span, "matrix components must be f32");
    out = T.mat(n[3] - '0', n[5] - '0', s);
    return true;
  }
  if (n == "array") {
    if (!e->has_templates) return true;
    QM_WGSL_TRY(arg_count(1, 2));
    const Type* el = type_of(e->templates[0]);
    QM_WGSL_TRY(el);
    if (!el->has_fixed_footprint() && !(el->kind == TypeKind::Atomic))
      return fail(e->templates[0]->span,
                  fmt::format("type {} cannot be an array element", type_name(el)));
    uint64_t count = 0;
    if (e->templates.size() == 2) {
      Expr* c = e->templates[1];
      QM_WGSL_TRY(expr(c));
      if (c->stage == Stage::Override) {
        // Sized when the pipeline is made; only workgroup variables may be (see resolve_var).
        if (!c->type->is_integer_scalar())
          return fail(c->span, "an array's element count must be an integer");
        QM_WGSL_TRY(materialize(c));
        const Decl* named = c->kind == ExprKind::Ident ? c->global : nullptr;
        out = T.override_array(el, c, m_.source.substr(c->span.begin, c->span.end - c->span.begin),
                               named);
        return true;
      }
      const auto given = const_u64(e->templates[1], "an array's element count");
      QM_WGSL_TRY(given);
      count = *given;
      if (count > (1ull << 32)) return fail(e->templates[1]->span, "the array is too large");
    }
    if (size_of(T.array(el, count ? count : 1)) > (1ull << 32))
      return fail(e->span, "the array is too large");
    out = T.array(el, count);
    return true;
  }
  if (n == "atomic") {
    QM_WGSL_TRY(arg_count(1, 1));
    const Type* s = type_of(e->templates[0]);
    QM_WGSL_TRY(s);
    if (s->kind != TypeKind::I32 && s->kind != TypeKind::U32)
      return fail(e->templates[0]->span, "atomics hold i32 or u32");
    out = T.atomic(s);
    return true;
  }
  if (n == "ptr") {
    QM_WGSL_TRY(arg_count(2, 3));
    static const std::map<std::string_view, AddressSpace> spaces = {
        {"function", AddressSpace::Function},
        {"private", AddressSpace::Private},
        {"workgroup", AddressSpace::Workgroup},
        {"uniform", AddressSpace::Uniform},
        {"storage", AddressSpace::Storage}};
    Expr* s = e->templates[0];
    if (s->kind != ExprKind::Ident || s->has_templates || !spaces.contains(s->name))
      return fail(s->span, "unknown address space");
    QM_WGSL_TRY(enumerant(s));
    const AddressSpace space = spaces.at(s->name);
    const Type* store = type_of(e->templates[1]);
    QM_WGSL_TRY(store);
    Access access = space == AddressSpace::Storage || space == AddressSpace::Uniform
                        ? Access::Read
                        : Access::ReadWrite;
    if (e->templates.size() == 3) {
      Expr* a = e->templates[2];
      static const std::map<std::string_view, Access> modes = {
          {"read", Access::Read}, {"write", Access::Write}, {"read_write", Access::ReadWrite}};
      if (a->kind != ExprKind::Ident || a->has_templates || !modes.contains(a->name))
        return fail(a->span, "unknown access mode");
      QM_WGSL_TRY(enumerant(a));
      if (space != AddressSpace::Storage)
        return fail(a->span, "only storage pointers take an access mode");
      access = modes.at(a->name);
    }
    out = T.ptr(space, store, access);
    return true;
  }
  if (n == "sampler") return plain(T.sampler(false));
  if (n == "sampler_comparison") return plain(T.sampler(true));
  static const std::map<std::string_view, TextureKind> sampled = {
      {"texture_2d", TextureKind::T2d},    {"texture_2d_array", TextureKind::T2dArray},
      {"texture_cube", TextureKind::Cube}, {"texture_cube_array", TextureKind::CubeArray},
      {"texture_3d", TextureKind::T3d},    {"texture_multisampled_2d", TextureKind::Multisampled2d},
      {"texture_1d", TextureKind::T1d}};
  static const std::map<std::string_view, TextureKind> depth = {
      {"texture_depth_2d", TextureKind::Depth2d},
      {"texture_depth_2d_array", TextureKind::Depth2dArray},
      {"texture_depth_cube", TextureKind::DepthCube},
      {"texture_depth_multisampled_2d", TextureKind::DepthMultisampled2d}};
  if (auto it = sampled.find(n); it != sampled.end()) {
    QM_WGSL_TRY(arg_count(1, 1));
    const Type* s = type_of(e->templates[0]);
    QM_WGSL_TRY(s);
    if (s->kind != TypeKind::F32 && s->kind != TypeKind::I32 && s->kind != TypeKind::U32)
      return fail(e->templates[0]->span, "texture sample types are f32, i32 or u32");
    out = T.texture(it->second, s);
    return true;
  }
  if (auto it = depth.find(n); it != depth.end()) return plain(T.texture(it->second, nullptr));
  if (n == "binding_array") {
    QM_WGSL_TRY(arg_count(1, 2));
    const Type* el = type_of(e->templates[0]);
    QM_WGSL_TRY(el);
    if (el->kind != TypeKind::Texture && el->kind != TypeKind::Sampler)
      return fail(e->templates[0]->span, "binding arrays hold textures or samplers");
    uint64_t count = 0;
    // Without a count, the array takes the length of its binding in the pipeline layout.
    if (e->templates.size() == 2) {
      const auto given = const_u64(e->templates[1], "a binding array's element count");
      QM_WGSL_TRY(given);
      count = *given;
    }
    out = T.binding_array(el, count);
    return true;
  }
  if (n == "texture_storage_2d" || n == "texture_storage_2d_array" || n == "texture_storage_3d") {
    // WGSL "Texel formats" without extensions, and the three access modes.
    static const std::map<std::string_view, int> formats = {
        {"rgba8unorm", 0}, {"rgba8snorm", 0}, {"rgba8uint", 2},   {"rgba8sint", 1},
        {"rgba16uint", 2}, {"rgba16sint", 1}, {"rgba16float", 0}, {"r32uint", 2},
        {"r32sint", 1},    {"r32float", 0},   {"rg32uint", 2},    {"rg32sint", 1},
        {"rg32float", 0},  {"rgba32uint", 2}, {"rgba32sint", 1},  {"rgba32float", 0},
        {"bgra8unorm", 0}};
    static const std::map<std::string_view, Access> accesses = {
        {"read", Access::Read}, {"write", Access::Write}, {"read_write", Access::ReadWrite}};
    if (e->templates.size() != 2)
      return fail(e->span, fmt::format("{} takes a texel format and an access mode", n));
    for (const Expr* x : e->templates)
      if (x->kind != ExprKind::Ident || x->has_templates)
        return fail(x->span, "expected a texel format or an access mode");
    const auto f = formats.find(e->templates[0]->name);
    if (f == formats.end()) return fail(e->templates[0]->span, "unknown texel format");
    QM_WGSL_TRY(enumerant(e->templates[0], "a texel format"));
    const auto acc = accesses.find(e->templates[1]->name);
    if (acc == accesses.end()) return fail(e->templates[1]->span, "unknown access mode");
    QM_WGSL_TRY(enumerant(e->templates[1]));
    const TextureKind k = n == "texture_storage_2d"         ? TextureKind::Storage2d
                          : n == "texture_storage_2d_array" ? TextureKind::Storage2dArray
                                                            : TextureKind::Storage3d;
    const Type* channel = f->second == 0 ? T.f32() : f->second == 1 ? T.i32() : T.u32();
    out = T.storage_texture(k, f->first, acc->second, channel);
    return true;
  }
  if (n.starts_with("texture_storage") || n == "texture_external" ||
      n == "texture_depth_cube_array")
    return fail(e->span, fmt::format("{} is not supported", n));
  return true;
}

const Type* Resolver::type_of(Expr* e) {
  if (e->kind != ExprKind::Ident) return fail(e->span, "expected a type");
  // User declarations shadow the predeclared names.
  if (scopes_.find(e->name)) return fail(e->span, "expected a type, found a value");
  if (auto it = globals_.find(e->name); it != globals_.end()) {
    Decl* d = it->second;
    if (d->kind != DeclKind::Struct && d->kind != DeclKind::Alias)
      return fail(e->span, "expected a type", "this names a value or a function",
                  {note_at(d->name_span, "declared here")});
    if (e->has_templates) return fail(e->span, "this type takes no template arguments");
    QM_WGSL_TRY(resolve_decl(d));
    e->ref = RefKind::Type;
    e->named_type = d->type;
    return d->type;
  }
  const Type* t = nullptr;
  QM_WGSL_TRY(maybe_builtin_type(e, t));
  if (!t) {
    if (is_builtin_type_name(e->name)) return fail(e->span, "this type needs template arguments");
    return fail(e->span, "unknown type", "no type is declared with this name");
  }
  e->ref = RefKind::Type;
  e->named_type = t;
  return t;
}

// ---- expressions ----------------------------------------------------------------------------

bool Resolver::require_value(Expr* e) {
  if (e->type->kind == TypeKind::Void) return fail(e->span, "this call returns no value");
  return true;
}

// A constant converted to `to`; a value outside the target's finite range is an error, even
// where rounding would bring it onto the largest value.
// Empty: failed.
[[nodiscard]] std::optional<Scalar> convert_constant(Sink& sink, const Type* from, const Type* to,
                                                     const Scalar& s, Span span) {
  if (to->kind == TypeKind::F32 && is_float_kind(from->kind))
    QM_WGSL_TRY(check_representable(sink, to, s, span));
  Scalar r = convert_scalar(from, to, s);
  QM_WGSL_TRY(check_representable(sink, to, r, span));
  return r;
}

bool Resolver::convert(Expr* e, const Type* to, std::string_view what) {
  const Type* from = e->type;
  if (from == to) return true;
  if (!conversion_rank(from, to))
    return fail(e->span, fmt::format("cannot use a value of type {} as {} of type {}",
                                     type_name(from), what, type_name(to)));
  if (e->value) {
    const Type* fs = from;
    while (fs->kind == TypeKind::Vector || fs->kind == TypeKind::Matrix ||
           fs->kind == TypeKind::Array)
      fs = fs->elem;
    const Type* ts = to;
    while (ts->kind == TypeKind::Vector || ts->kind == TypeKind::Matrix ||
           ts->kind == TypeKind::Array)
      ts = ts->elem;
    for (Scalar& s : e->value->c) {
      const auto converted = convert_constant(sink_, fs, ts, s, e->span);
      QM_WGSL_TRY(converted);
      s = *converted;
    }
  }
  e->type = to;
  return true;
}

// The type every expression of `es` converts to (WGSL "Overload resolution" for one shared
// parameter type): equal types, or abstract types that convert to the others.
const Type* Resolver::common_type(std::span<Expr* const> es, Span span) {
  QM_ASSERT(!es.empty(), "no expressions to find a common type for");
  const Type* best = nullptr;
  for (Expr* e : es) {
    if (!best) {
      best = e->type;
      continue;
    }
    if (best == e->type) continue;
    if (conversion_rank(best, e->type))
      best = e->type;
    else if (!conversion_rank(e->type, best))
      return fail(span,
                  fmt::format("mismatched types {} and {}", type_name(best), type_name(e->type)));
  }
  return best;
}

bool Resolver::expr(Expr* e) {
  switch (e->kind) {
    case ExprKind::Literal: {
      e->stage = Stage::Const;
      Scalar s;
      if (e->literal == LiteralKind::Bool) {
        e->type = T.boolean();
        s.b = e->bool_value;
      } else if (e->literal == LiteralKind::Int) {
        e->type = e->suffix == 'i' ? T.i32() : e->suffix == 'u' ? T.u32() : T.abstract_int();
        if (e->int_value > static_cast<uint64_t>(INT64_MAX))
          return fail(e->span, "integer literal is too large");
        s.i = static_cast<int64_t>(e->int_value);
        QM_WGSL_TRY(check_representable(e->type, s, e->span));
      } else {
        e->type = e->suffix == 'f' ? T.f32() : T.abstract_float();
        s.f = e->float_value;
        QM_WGSL_TRY(check_representable(e->type, s, e->span));
        if (e->type->kind == TypeKind::F32) s.f = static_cast<double>(static_cast<float>(s.f));
      }
      e->value = Value{{s}};
      return true;
    }
    case ExprKind::Ident: return ident(e);
    case ExprKind::Unary: return unary(e);
    case ExprKind::Binary: return binary(e);
    case ExprKind::Index: return index(e);
    case ExprKind::Member: return member(e);
    case ExprKind::Call: return call(e);
  }
  QM_ASSERT(false, "expression kind {} has no resolver", static_cast<int>(e->kind));
}

// The value of a const that `e`, an identifier, names; none for anything else.
const std::optional<Value>& declared_value(const Expr* e) {
  static const std::optional<Value> none;
  if (e->ref == RefKind::Global && e->global->kind == DeclKind::Const) return e->global->value;
  if (e->ref == RefKind::Local && e->local->kind == LocalKind::Const) return e->local->value;
  return none;
}

// `take_value` false leaves a const's value with its declaration (see index()).
bool Resolver::ident(Expr* e, bool take_value) {
  if (e->has_templates) return fail(e->span, "a type cannot be used as a value");
  if (const Scopes::Entry* f = scopes_.find(e->name)) {
    if (Param* p = f->param) {
      e->ref = RefKind::Param;
      e->param = p;
      e->type = p->type;
      e->stage = Stage::Runtime;
      return true;
    }
    LocalDecl* l = f->local;
    e->ref = RefKind::Local;
    e->local = l;
    e->type = l->type;
    if (l->kind == LocalKind::Var) {
      e->is_ref = true;
      e->ref_space = AddressSpace::Function;
      e->ref_access = Access::ReadWrite;
      e->stage = Stage::Runtime;
    } else if (l->kind == LocalKind::Const) {
      e->stage = Stage::Const;
      if (take_value) e->value = l->value;
    } else {
      e->stage = Stage::Runtime;
    }
    return true;
  }
  auto it = globals_.find(e->name);
  if (it == globals_.end()) {
    if (is_builtin_type_name(e->name)) return fail(e->span, "a type cannot be used as a value");
    return fail(e->span, "unknown name", "nothing is declared with this name");
  }
  Decl* d = it->second;
  QM_WGSL_TRY(resolve_decl(d));
  e->ref = RefKind::Global;
  e->global = d;
  switch (d->kind) {
    case DeclKind::Const:
      e->type = d->type;
      e->stage = Stage::Const;
      if (take_value) e->value = d->value;
      return true;
    case DeclKind::Override:
      e->type = d->type;
      e->stage = Stage::Override;
      return true;
    case DeclKind::Var:
      if (fn_ == nullptr)
        return fail(e->span, "module-scope variables cannot be used in module-scope expressions");
      e->type = d->type;
      e->stage = Stage::Runtime;
      if (d->space == AddressSpace::Handle) return true;  // textures and samplers are values
      e->is_ref = true;
      e->ref_space = d->space;
      e->ref_access = d->access;
      return true;
    case DeclKind::Function:
      return fail(e->span, "a function cannot be used as a value", "call it instead");
    default:
      return fail(e->span, "a type cannot be used as a value", "",
                  {note_at(d->name_span, "declared here")});
  }
}

// Whether `v` is the most negative value of the signed integer type `s`.
bool is_most_negative(int64_t v, const Type* s) {
  return (s->kind == TypeKind::I32 && v == INT32_MIN) ||
         (s->kind == TypeKind::AbstractInt && v == INT64_MIN);
}

int64_t wrap_bits(int64_t v, const Type* t) {
  if (t->kind == TypeKind::U32) return static_cast<int64_t>(static_cast<uint32_t>(v));
  if (t->kind == TypeKind::I32)
    return static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(v)));
  return v;
}

bool Resolver::unary(Expr* e) {
  Expr* a = e->lhs;
  QM_WGSL_TRY(expr(a));
  switch (e->unary) {
    case UnaryOp::AddressOf: {
      if (!a->is_ref)
        return fail(e->span, "cannot take the address of a value that is not in memory");
      if (a->kind == ExprKind::Member && !a->swizzle.empty())
        return fail(e->span, "cannot take the address of a swizzle");
      if (a->kind == ExprKind::Index && a->lhs->type->kind == TypeKind::Vector)
        return fail(e->span, "cannot take the address of a vector component");
      if (a->ref_space == AddressSpace::Handle)
        return fail(e->span, "cannot take the address of a texture or sampler");
      e->type = T.ptr(a->ref_space, a->type, a->ref_access);
      e->stage = Stage::Runtime;
      return true;
    }
    case UnaryOp::Deref: {
      if (a->type->kind != TypeKind::Ptr) return fail(e->span, "only pointers can be dereferenced");
      e->is_ref = true;
      e->type = a->type->elem;
      e->ref_space = a->type->space;
      e->ref_access = a->type->access;
      e->stage = Stage::Runtime;
      return true;
    }
    default: break;
  }
  QM_WGSL_TRY(require_value(a));
  if (a->type->kind == TypeKind::Atomic)
    return fail(a->span, "atomics must be read with atomicLoad");
  const Type* t = a->type;
  const Type* s = t->scalar();
  e->type = t;
  e->stage = a->stage;
  if (!s) return fail(e->span, fmt::format("no operator for type {}", type_name(t)));
  if (e->unary == UnaryOp::Neg &&
      (s->kind == TypeKind::Bool || s->kind == TypeKind::U32 || t->kind == TypeKind::Matrix))
    return fail(e->span, fmt::format("cannot negate a value of type {}", type_name(t)));
  if (e->unary == UnaryOp::Not && s->kind != TypeKind::Bool)
    return fail(e->span, fmt::format("'!' needs bool, found {}", type_name(t)));
  if (e->unary == UnaryOp::BitNot && !s->is_integer_scalar())
    return fail(e->span, fmt::format("'~' needs integers, found {}", type_name(t)));
  if (a->value) {
    Value v = *a->value;
    for (Scalar& c : v.c) {
      if (e->unary == UnaryOp::Neg) {
        if (is_float_kind(s->kind))
          c.f = -c.f;
        else if (!is_most_negative(c.i, s))
          c.i = -c.i;  // the most negative value negates to itself (WGSL "Unary arithmetic")
      } else if (e->unary == UnaryOp::Not) {
        c.b = !c.b;
      } else {
        c.i = s->kind == TypeKind::AbstractInt ? ~c.i : wrap_bits(~c.i, s);
      }
      QM_WGSL_TRY(check_representable(s, c, e->span));
    }
    e->value = v;
  }
  return true;
}

// `a op b` for constants of scalar type `s`; empty: failed.
[[nodiscard]] std::optional<Scalar> fold(Sink& sink, BinaryOp op, const Type* s, Scalar a, Scalar b,
                                         Span span) {
  Scalar r;
  const bool fl = is_float_kind(s->kind);
  const bool ab = s->kind == TypeKind::AbstractInt;
  auto int_result = [&](__int128 v) -> std::optional<Scalar> {
    if (ab) {
      if (v < INT64_MIN || v > INT64_MAX)
        return sink.fail(span, "arithmetic overflow in a constant expression");
      r.i = static_cast<int64_t>(v);
      return r;
    }
    // Concrete integers wrap, in constant expressions as at run time.
    r.i = wrap_bits(static_cast<int64_t>(static_cast<uint64_t>(static_cast<unsigned __int128>(v))),
                    s);
    return r;
  };
  switch (op) {
    case BinaryOp::Add:
      if (fl) {
        r.f = a.f + b.f;
        break;
      }
      return int_result(static_cast<__int128>(a.i) + b.i);
    case BinaryOp::Sub:
      if (fl) {
        r.f = a.f - b.f;
        break;
      }
      return int_result(static_cast<__int128>(a.i) - b.i);
    case BinaryOp::Mul:
      if (fl) {
        r.f = a.f * b.f;
        break;
      }
      return int_result(static_cast<__int128>(a.i) * b.i);
    case BinaryOp::Div:
      if (fl) {
        r.f = a.f / b.f;
        break;
      }
      if (b.i == 0) return sink.fail(span, "division by zero in a constant expression");
      if (b.i == -1 && is_most_negative(a.i, s))
        return sink.fail(span, "arithmetic overflow in a constant expression");
      return int_result(static_cast<__int128>(a.i) / b.i);
    case BinaryOp::Mod:
      if (fl) {
        r.f = std::fmod(a.f, b.f);
        break;
      }
      if (b.i == 0) return sink.fail(span, "remainder by zero in a constant expression");
      // The remainder is 0, but WGSL refuses it with the quotient it goes with.
      if (b.i == -1 && is_most_negative(a.i, s))
        return sink.fail(span, "arithmetic overflow in a constant expression");
      return int_result(static_cast<__int128>(a.i) % b.i);
    case BinaryOp::And:
      if (s->kind == TypeKind::Bool) {
        r.b = a.b && b.b;
        return r;
      }
      r.i = a.i & b.i;
      return r;
    case BinaryOp::Or:
      if (s->kind == TypeKind::Bool) {
        r.b = a.b || b.b;
        return r;
      }
      r.i = a.i | b.i;
      return r;
    case BinaryOp::Xor: r.i = wrap_bits(a.i ^ b.i, s); return r;
    case BinaryOp::LogicalAnd: r.b = a.b && b.b; return r;
    case BinaryOp::LogicalOr: r.b = a.b || b.b; return r;
    case BinaryOp::Shl: {
      const int bits = ab ? 64 : 32;
      if (b.i >= bits)
        return sink.fail(span,
                         fmt::format("shift by {} is not less than the bit width {}", b.i, bits));
      if (ab) {
        const __int128 v = static_cast<__int128>(a.i) * (static_cast<__int128>(1) << b.i);
        return int_result(v);
      }
      const uint32_t u = static_cast<uint32_t>(a.i) << b.i;
      // Bits shifted out must all equal the result's sign bit (WGSL const shift rule).
      if (b.i > 0) {
        const uint32_t ua = static_cast<uint32_t>(a.i);
        const uint32_t out_mask = ~((1u << (32 - b.i)) - 1u);
        const uint32_t lost = ua & out_mask;
        if (s->kind == TypeKind::U32) {
          if (lost != 0) return sink.fail(span, "shift overflows in a constant expression");
        } else {
          const uint32_t sign = (u >> 31) ? out_mask : 0u;
          if (lost != sign) return sink.fail(span, "shift overflows in a constant expression");
        }
      }
      r.i = wrap_bits(u, s);
      return r;
    }
    case BinaryOp::Shr: {
      const int bits = ab ? 64 : 32;
      if (b.i >= bits)
        return sink.fail(span,
                         fmt::format("shift by {} is not less than the bit width {}", b.i, bits));
      if (s->kind == TypeKind::U32)
        r.i = static_cast<int64_t>(static_cast<uint32_t>(a.i) >> b.i);
      else
        r.i = a.i >> b.i;
      return r;
    }
    case BinaryOp::Eq:
      r.b = fl ? a.f == b.f : s->kind == TypeKind::Bool ? a.b == b.b : a.i == b.i;
      return r;
    case BinaryOp::Ne:
      r.b = fl ? a.f != b.f : s->kind == TypeKind::Bool ? a.b != b.b : a.i != b.i;
      return r;
    case BinaryOp::Lt: r.b = fl ? a.f < b.f : a.i < b.i; return r;
    case BinaryOp::Le: r.b = fl ? a.f <= b.f : a.i <= b.i; return r;
    case BinaryOp::Gt: r.b = fl ? a.f > b.f : a.i > b.i; return r;
    case BinaryOp::Ge: r.b = fl ? a.f >= b.f : a.i >= b.i; return r;
  }
  if (s->kind == TypeKind::F32) r.f = static_cast<double>(static_cast<float>(r.f));
  QM_WGSL_TRY(check_representable(sink, s, r, span));
  return r;
}

// `a op b` for constants where either side is a matrix (columns first in the values): sums and
// differences component by component, products as linear algebra; empty: failed.
[[nodiscard]] std::optional<Value> fold_matrix(Sink& sink, BinaryOp op, const Type* lt,
                                               const Type* rt, const Type* result, const Value& a,
                                               const Value& b, Span span) {
  const Type* s = result->scalar();
  Value v;
  auto put = [&](double x) -> bool {
    Scalar c{.f = x};
    QM_WGSL_TRY(check_representable(sink, s, c, span));
    if (s->kind == TypeKind::F32) c.f = static_cast<double>(static_cast<float>(c.f));
    v.c.push_back(c);
    return true;
  };
  const bool lm = lt->kind == TypeKind::Matrix, rm = rt->kind == TypeKind::Matrix;
  if (op != BinaryOp::Mul || !lm || !rm) {
    if (op != BinaryOp::Mul || (lm && rt->is_scalar()) || (rm && lt->is_scalar())) {
      // Sums, differences and scalings: component by component, a scalar standing for each.
      const size_t n = std::max(a.c.size(), b.c.size());
      for (size_t i = 0; i < n; ++i) {
        const double x = a.c[a.c.size() == 1 ? 0 : i].f, y = b.c[b.c.size() == 1 ? 0 : i].f;
        QM_WGSL_TRY(put(op == BinaryOp::Add ? x + y : op == BinaryOp::Sub ? x - y : x * y));
      }
      return v;
    }
  }
  // Products: element (column j, row i) of a C x R matrix is at j * R + i.
  const uint32_t rows = lm ? lt->rows : 1;  // of the left side, a row vector when not a matrix
  const uint32_t inner = lt->width;
  const uint32_t columns = rm ? rt->width : 1;
  for (uint32_t j = 0; j < columns; ++j) {
    for (uint32_t i = 0; i < (lm ? rows : rt->width); ++i) {
      double sum = 0.0;
      if (lm) {
        for (uint32_t k = 0; k < inner; ++k) sum += a.c[k * rows + i].f * b.c[j * inner + k].f;
      } else {  // vector * matrix: component i is the dot product with column i
        for (uint32_t k = 0; k < rt->rows; ++k) sum += a.c[k].f * b.c[i * rt->rows + k].f;
      }
      QM_WGSL_TRY(put(sum));
    }
    if (!lm) break;
  }
  return v;
}

bool Resolver::binary(Expr* e) {
  Expr* l = e->lhs;
  Expr* r = e->rhs;
  QM_WGSL_TRY(expr(l));
  QM_WGSL_TRY(expr(r));
  QM_WGSL_TRY(require_value(l));
  QM_WGSL_TRY(require_value(r));
  for (Expr* x : {l, r})
    if (x->type->kind == TypeKind::Atomic)
      return fail(x->span, "atomics must be read with atomicLoad");
  e->stage = std::max(l->stage, r->stage);
  const BinaryOp op = e->binary;
  auto bad = [&]() -> bool {
    return fail(e->span, fmt::format("no operator '{}' for {} and {}", spelling(op),
                                     type_name(l->type), type_name(r->type)));
  };
  const Type* ls = l->type->scalar();
  const Type* rs = r->type->scalar();
  if (!ls || !rs) return bad();
  if (op == BinaryOp::LogicalAnd || op == BinaryOp::LogicalOr) {
    if (l->type->kind != TypeKind::Bool || r->type->kind != TypeKind::Bool) return bad();
    e->type = T.boolean();
  } else if (op == BinaryOp::Shl || op == BinaryOp::Shr) {
    if (!ls->is_integer_scalar() || !rs->is_integer_scalar() || l->type->kind == TypeKind::Matrix)
      return bad();
    const bool lv = l->type->kind == TypeKind::Vector, rv = r->type->kind == TypeKind::Vector;
    if (lv != rv || (lv && l->type->width != r->type->width)) return bad();
    QM_WGSL_TRY(convert(r, T.with_scalar(r->type, T.u32()), "shift amount"));
    e->type = l->type;
    if (r->value && !l->value && e->stage == Stage::Runtime) {
      const int bits = ls->kind == TypeKind::AbstractInt ? 64 : 32;
      for (const Scalar& c : r->value->c)
        if (c.i >= bits)
          return fail(r->span,
                      fmt::format("shift by {} is not less than the bit width {}", c.i, bits));
    }
  } else {
    // Matrix arithmetic.
    const bool lm = l->type->kind == TypeKind::Matrix, rm = r->type->kind == TypeKind::Matrix;
    if (lm || rm) {
      const Type* s = nullptr;
      if (conversion_rank(ls, rs))
        s = rs;
      else if (conversion_rank(rs, ls))
        s = ls;
      else
        return bad();
      if (!is_float_kind(s->kind) && s->kind != TypeKind::AbstractInt) return bad();
      if (s->kind == TypeKind::AbstractInt) s = T.abstract_float();
      s = s->kind == TypeKind::AbstractFloat ? s : T.f32();
      QM_WGSL_TRY(convert(l, T.with_scalar(l->type, s), "operand"));
      QM_WGSL_TRY(convert(r, T.with_scalar(r->type, s), "operand"));
      if (op == BinaryOp::Add || op == BinaryOp::Sub) {
        if (l->type != r->type) return bad();
        e->type = l->type;
      } else if (op == BinaryOp::Mul) {
        if (lm && rm) {
          if (l->type->width != r->type->rows) return bad();
          e->type = T.mat(r->type->width, l->type->rows, s);
        } else if (lm && r->type->kind == TypeKind::Vector) {
          if (l->type->width != r->type->width) return bad();
          e->type = T.vec(l->type->rows, s);
        } else if (rm && l->type->kind == TypeKind::Vector) {
          if (r->type->rows != l->type->width) return bad();
          e->type = T.vec(r->type->width, s);
        } else if (lm && r->type->is_scalar()) {
          e->type = l->type;
        } else if (rm && l->type->is_scalar()) {
          e->type = r->type;
        } else {
          return bad();
        }
      } else {
        return bad();
      }
      e->value.reset();
      if (l->value && r->value && e->stage == Stage::Const) {
        auto folded =
            fold_matrix(sink_, op, l->type, r->type, e->type, *l->value, *r->value, e->span);
        QM_WGSL_TRY(folded);
        e->value = std::move(*folded);
      }
      return true;
    }
    const bool lv = l->type->kind == TypeKind::Vector, rv = r->type->kind == TypeKind::Vector;
    if (lv && rv && l->type->width != r->type->width) return bad();
    // Vector-scalar mixing is allowed for arithmetic only.
    const bool arith = op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::Mul ||
                       op == BinaryOp::Div || op == BinaryOp::Mod;
    if (lv != rv && !arith) return bad();
    std::optional<int> up = conversion_rank(ls, rs), down = conversion_rank(rs, ls);
    if (!up && !down) return bad();
    const Type* s = up ? rs : ls;
    if (up && down) s = ls;
    QM_WGSL_TRY(convert(l, T.with_scalar(l->type, s), "operand"));
    QM_WGSL_TRY(convert(r, T.with_scalar(r->type, s), "operand"));
    const uint32_t width = lv ? l->type->width : rv ? r->type->width : 0;
    const Type* operand = width ? T.vec(width, s) : s;
    switch (op) {
      case BinaryOp::Add:
      case BinaryOp::Sub:
      case BinaryOp::Mul:
      case BinaryOp::Div:
      case BinaryOp::Mod:
        if (s->kind == TypeKind::Bool) return bad();
        if ((op == BinaryOp::Div || op == BinaryOp::Mod) && !l->value)
          QM_WGSL_TRY(nonzero_divisor(op, r));
        e->type = operand;
        break;
      case BinaryOp::And:
      case BinaryOp::Or:
      case BinaryOp::Xor:
        if (!(s->is_integer_scalar() || (s->kind == TypeKind::Bool && op != BinaryOp::Xor)))
          return bad();
        e->type = operand;
        break;
      case BinaryOp::Eq:
      case BinaryOp::Ne: e->type = width ? T.vec(width, T.boolean()) : T.boolean(); break;
      default:
        if (s->kind == TypeKind::Bool) return bad();
        e->type = width ? T.vec(width, T.boolean()) : T.boolean();
        break;
    }
  }
  if (l->value && r->value && e->stage == Stage::Const) {
    const Type* s = l->type->scalar();
    const size_t n = std::max(l->value->c.size(), r->value->c.size());
    Value v;
    for (size_t i = 0; i < n; ++i) {
      const Scalar& a = l->value->c[l->value->c.size() == 1 ? 0 : i];
      const Scalar& b = r->value->c[r->value->c.size() == 1 ? 0 : i];
      const auto folded = fold(sink_, op, s, a, b, e->span);
      QM_WGSL_TRY(folded);
      v.c.push_back(*folded);
      QM_WGSL_TRY(check_representable(e->type->scalar(), v.c.back(), e->span));
    }
    e->value = v;
  }
  return true;
}

bool Resolver::index(Expr* e) {
  Expr* base = e->lhs;
  // A const's value is sliced where the const holds it: a table copied into each of its
  // references would cost its size every time. Abstract ones are copied, since they may yet be
  // converted (and checked) where they are used.
  if (base->kind == ExprKind::Ident) {
    QM_WGSL_TRY(ident(base, false));
    if (base->type->is_abstract()) base->value = declared_value(base);
  } else {
    QM_WGSL_TRY(expr(base));
  }
  const std::optional<Value>& base_value = base->value ? base->value : declared_value(base);
  QM_WGSL_TRY(expr(e->rhs));
  QM_WGSL_TRY(require_value(e->rhs));
  if (!e->rhs->type->is_integer_scalar() || e->rhs->type->kind == TypeKind::Vector)
    return fail(e->rhs->span,
                fmt::format("an index must be an integer, found {}", type_name(e->rhs->type)));
  const Type* bt = base->type;
  const bool through_pointer = bt->kind == TypeKind::Ptr;  // p[i] is (*p)[i]
  if (through_pointer) bt = bt->elem;
  const Type* elem = nullptr;
  uint64_t count = 0;
  switch (bt->kind) {
    case TypeKind::Vector:
      elem = bt->elem;
      count = bt->width;
      break;
    case TypeKind::Matrix:
      elem = T.vec(bt->rows, bt->elem);
      count = bt->width;
      break;
    case TypeKind::Array:
      elem = bt->elem;
      count = bt->count;
      break;
    case TypeKind::BindingArray:
      elem = bt->elem;
      count = bt->count;
      break;
    default:
      return fail(e->span, fmt::format("a value of type {} cannot be indexed", type_name(bt)));
  }
  std::optional<int64_t> ix;
  if (e->rhs->value) {
    ix = e->rhs->value->c[0].i;
    if (*ix < 0 || (count != 0 && static_cast<uint64_t>(*ix) >= count))
      return fail(e->rhs->span,
                  fmt::format("index {} is out of bounds for {} elements", *ix, count));
  }
  QM_WGSL_TRY(materialize(e->rhs));
  e->type = elem;
  e->is_ref = base->is_ref || through_pointer;
  e->ref_space = through_pointer ? base->type->space : base->ref_space;
  e->ref_access = through_pointer ? base->type->access : base->ref_access;
  e->stage = std::max(base->stage, e->rhs->stage);
  if (bt->kind == TypeKind::BindingArray) e->stage = Stage::Runtime;
  if (base_value && ix) {
    const uint64_t n = flat_count(elem);
    e->value = Value{};
    e->value->c.assign(base_value->c.begin() + static_cast<int64_t>(n * *ix),
                       base_value->c.begin() + static_cast<int64_t>(n * (*ix + 1)));
  }
  if (!base->is_ref && !ix && base->type->is_abstract()) {
    QM_WGSL_TRY(materialize(base));
    e->type = T.concretize(elem);
  }
  return true;
}

bool Resolver::member(Expr* e) {
  Expr* base = e->lhs;
  QM_WGSL_TRY(expr(base));
  const Type* bt = base->type;
  const bool through_pointer = bt->kind == TypeKind::Ptr;  // p.m is (*p).m
  if (through_pointer) bt = bt->elem;
  e->is_ref = base->is_ref || through_pointer;
  e->ref_space = through_pointer ? base->type->space : base->ref_space;
  e->ref_access = through_pointer ? base->type->access : base->ref_access;
  e->stage = base->stage;
  if (bt->kind == TypeKind::Struct) {
    for (size_t i = 0; i < bt->members.size(); ++i) {
      if (bt->members[i].name == e->member) {
        e->member_index = static_cast<int32_t>(i);
        e->type = bt->members[i].type;
        if (base->value) {
          uint64_t off = 0;
          for (size_t k = 0; k < i; ++k) off += flat_count(bt->members[k].type);
          e->value = Value{};
          e->value->c.assign(
              base->value->c.begin() + static_cast<int64_t>(off),
              base->value->c.begin() + static_cast<int64_t>(off + flat_count(e->type)));
        }
        return true;
      }
    }
    return fail(
        e->member_span, fmt::format("struct {} has no member with this name", bt->name), "",
        {Note{.message = "the struct is declared here",
              .span = {bt->decl_begin, bt->decl_begin + static_cast<uint32_t>(bt->name.size())},
              .has_span = true}});
  }
  if (bt->kind != TypeKind::Vector)
    return fail(e->span, fmt::format("a value of type {} has no members", type_name(bt)));
  const std::string_view sw = e->member;
  if (sw.size() > 4) return fail(e->member_span, "a swizzle has at most four components");
  const bool rgba = sw.find_first_of("rgba") != std::string_view::npos;
  for (char c : sw) {
    const std::string_view set = rgba ? "rgba" : "xyzw";
    const size_t k = set.find(c);
    if (k == std::string_view::npos)
      return fail(e->member_span, "invalid swizzle: use only xyzw or only rgba");
    if (k >= bt->width)
      return fail(e->member_span,
                  fmt::format("swizzle component out of range for {}", type_name(bt)));
    e->swizzle.push_back(static_cast<uint32_t>(k));
  }
  if (sw.size() == 1) {
    e->type = bt->elem;
  } else {
    e->type = T.vec(static_cast<uint32_t>(sw.size()), bt->elem);
    e->is_ref = false;  // a multi-component swizzle is a value
  }
  if (base->value) {
    Value v;
    for (uint32_t k : e->swizzle) v.c.push_back(base->value->c[k]);
    e->value = v;
  }
  return true;
}

bool Resolver::call(Expr* e) {
  Expr* callee = e->callee;
  for (Expr* a : e->args) {
    QM_WGSL_TRY(expr(a));
    QM_WGSL_TRY(require_value(a));
  }
  if (scopes_.find(callee->name)) return fail(callee->span, "only functions can be called");
  if (auto it = globals_.find(callee->name); it != globals_.end()) {
    Decl* d = it->second;
    if (d->kind == DeclKind::Struct || d->kind == DeclKind::Alias) {
      if (callee->has_templates) return fail(callee->span, "this type takes no template arguments");
      QM_WGSL_TRY(resolve_decl(d));
      return construct(e, d->type);
    }
    if (d->kind != DeclKind::Function)
      return fail(callee->span, "only functions can be called", "",
                  {note_at(d->name_span, "declared here")});
    if (!fn_) return fail(e->span, "functions cannot be called at module scope");
    if (d->stage != ShaderStage::None) return fail(callee->span, "entry points cannot be called");
    QM_WGSL_TRY(resolve_decl(d));
    if (e->args.size() != d->params.size())
      return fail(e->span,
                  fmt::format("the function takes {} argument{}, found {}", d->params.size(),
                              d->params.size() == 1 ? "" : "s", e->args.size()),
                  "", {note_at(d->name_span, "the function is declared here")});
    // Pointer arguments may point into a variable (WGSL's unrestricted_pointer_parameters);
    // the checks of aliasing between them come with validation.
    for (size_t i = 0; i < e->args.size(); ++i) {
      QM_WGSL_TRY(convert(e->args[i], d->params[i].type, "argument"));
      if (d->params[i].type->kind == TypeKind::Ptr) fn_->passes_pointers = true;
    }
    e->global = d;
    e->type = d->return_type;
    e->stage = Stage::Runtime;
    return true;
  }
  if (callee->has_templates || is_builtin_type_name(callee->name)) {
    if (find_builtin(callee->name)) return builtin_call(e);  // bitcast<T>(...)
    const Type* t = nullptr;
    QM_WGSL_TRY(maybe_builtin_type(callee, t));
    if (t) return construct(e, t);
    return infer_construct(e);
  }
  return builtin_call(e);
}

// Zero values and constructors of a known type (WGSL "Value constructor built-in functions").
bool Resolver::construct(Expr* e, const Type* t) {
  e->named_type = t;
  e->type = t;
  e->stage = merge_stage(e->args);
  if (!t->is_constructible())
    return fail(e->span, fmt::format("type {} cannot be constructed", type_name(t)));
  const auto& args = e->args;
  auto all_values = [&] {
    for (Expr* a : args)
      if (!a->value) return false;
    return true;
  };
  if (args.empty()) {
    Value v;
    v.c.resize(flat_count(t));
    e->value = v;
    return true;
  }
  if (t->is_scalar()) {
    if (args.size() != 1 || !args[0]->type->is_scalar())
      return fail(e->span, fmt::format("{} takes one scalar", type_name(t)));
    if (args[0]->type->is_abstract() && conversion_rank(args[0]->type, t)) {
      QM_WGSL_TRY(convert(args[0], t, "argument"));
    }
    if (args[0]->value) {
      Scalar s = convert_scalar(args[0]->type, t, args[0]->value->c[0]);
      if (t->kind == TypeKind::I32 || t->kind == TypeKind::U32) {
        if (is_int_kind(args[0]->type->kind)) s.i = wrap_bits(s.i, t);
      }
      QM_WGSL_TRY(check_representable(t, s, e->span));
      e->value = Value{{s}};
    }
    QM_WGSL_TRY(materialize(args[0]));
    return true;
  }
  if (t->kind == TypeKind::Vector) {
    const Type* s = t->elem;
    if (args.size() == 1 && args[0]->type->is_scalar()) {
      if (!conversion_rank(args[0]->type, s)) {
        // Conversion from another scalar type: vec3<f32>(x_i32) is not allowed; only splat of
        // the same type. Conversions go through vectors of the same width.
        return fail(args[0]->span,
                    fmt::format("cannot splat {} into {}", type_name(args[0]->type), type_name(t)));
      }
      QM_WGSL_TRY(convert(args[0], s, "component"));
      if (args[0]->value) e->value = Value{Scalars(t->width, args[0]->value->c[0])};
      return true;
    }
    if (args.size() == 1 && args[0]->type->kind == TypeKind::Vector &&
        args[0]->type->width == t->width) {
      // Conversion between vectors of different component types.
      const Type* from = args[0]->type->elem;
      if (from->is_abstract() && conversion_rank(from, s))
        QM_WGSL_TRY(convert(args[0], t, "argument"));
      if (args[0]->value) {
        Value v;
        for (const Scalar& c : args[0]->value->c) {
          Scalar r = convert_scalar(args[0]->type->elem, s, c);
          if (is_int_kind(args[0]->type->elem->kind) && is_int_kind(s->kind))
            r.i = wrap_bits(r.i, s);
          QM_WGSL_TRY(check_representable(s, r, e->span));
          v.c.push_back(r);
        }
        e->value = v;
      }
      QM_WGSL_TRY(materialize(args[0]));
      return true;
    }
    uint32_t total = 0;
    for (Expr* a : args) {
      if (a->type->is_scalar()) {
        QM_WGSL_TRY(convert(a, s, "component"));
        total += 1;
      } else if (a->type->kind == TypeKind::Vector) {
        QM_WGSL_TRY(convert(a, T.vec(a->type->width, s), "component"));
        total += a->type->width;
      } else {
        return fail(a->span,
                    fmt::format("a vector component cannot be of type {}", type_name(a->type)));
      }
    }
    if (total != t->width)
      return fail(e->span,
                  fmt::format("{} needs {} components, found {}", type_name(t), t->width, total));
    if (all_values()) {
      Value v;
      for (Expr* a : args) v.c.insert(v.c.end(), a->value->c.begin(), a->value->c.end());
      e->value = v;
    }
    return true;
  }
  if (t->kind == TypeKind::Matrix) {
    if (args.size() == 1 && args[0]->type->kind == TypeKind::Matrix) {
      if (args[0]->type->width != t->width || args[0]->type->rows != t->rows)
        return fail(e->span, "matrix conversion needs the same shape");
      QM_WGSL_TRY(convert(args[0], T.with_scalar(args[0]->type, t->elem), "argument"));
      e->value = args[0]->value;
      return true;
    }
    if (args.size() == t->width) {
      for (Expr* a : args) QM_WGSL_TRY(convert(a, T.vec(t->rows, t->elem), "column"));
    } else if (args.size() == uint64_t{t->width} * t->rows) {
      for (Expr* a : args) QM_WGSL_TRY(convert(a, t->elem, "element"));
    } else {
      return fail(e->span, fmt::format("{} takes {} columns or {} elements, found {} arguments",
                                       type_name(t), t->width, t->width * t->rows, args.size()));
    }
    if (all_values()) {
      Value v;
      for (Expr* a : args) v.c.insert(v.c.end(), a->value->c.begin(), a->value->c.end());
      e->value = v;
    }
    return true;
  }
  if (t->kind == TypeKind::Array) {
    if (args.size() != t->count)
      return fail(e->span, fmt::format("{} needs {} elements, found {}", type_name(t), t->count,
                                       args.size()));
    for (Expr* a : args) QM_WGSL_TRY(convert(a, t->elem, "element"));
  } else if (t->kind == TypeKind::Struct) {
    if (args.size() != t->members.size())
      return fail(e->span, fmt::format("struct {} has {} members, found {} arguments", t->name,
                                       t->members.size(), args.size()));
    for (size_t i = 0; i < args.size(); ++i)
      QM_WGSL_TRY(convert(args[i], t->members[i].type, "member"));
  }
  if (all_values()) {
    Value v;
    for (Expr* a : args) v.c.insert(v.c.end(), a->value->c.begin(), a->value->c.end());
    e->value = v;
  }
  return true;
}

// Constructors whose component type is inferred: vec3(...), mat2x2(...), array(...).
bool Resolver::infer_construct(Expr* e) {
  const std::string_view n = e->callee->name;
  if (e->args.empty()) return fail(e->span, "this constructor needs arguments to infer its type");
  std::vector<Expr*> leaves;
  for (Expr* a : e->args) leaves.push_back(a);
  if (n == "vec2" || n == "vec3" || n == "vec4") {
    const uint32_t width = n[3] - '0';
    const Type* s = nullptr;
    for (Expr* a : e->args) {
      const Type* as = a->type->kind == TypeKind::Vector ? a->type->elem
                       : a->type->is_scalar()            ? a->type
                                                         : nullptr;
      if (!as)
        return fail(a->span,
                    fmt::format("a vector component cannot be of type {}", type_name(a->type)));
      if (!s || conversion_rank(s, as))
        s = as;
      else if (!conversion_rank(as, s))
        return fail(e->span, "vector components must have one type");
    }
    if (e->args.size() == 1 && e->args[0]->type->kind == TypeKind::Vector)
      return construct(e, T.vec(width, s));
    return construct(e, T.vec(width, s));
  }
  if (n.size() == 6 && n.starts_with("mat") && n[4] == 'x' && n[3] >= '2' && n[3] <= '4' &&
      n[5] >= '2' && n[5] <= '4') {
    const Type* s = nullptr;
    for (Expr* a : e->args) {
      const Type* as = a->type->scalar();
      if (!as) return fail(a->span, "matrix arguments must be vectors or scalars");
      if (!s || conversion_rank(s, as)) s = as;
    }
    // Abstract integers convert to abstract floats, as the constructor's overload allows.
    if (s->kind == TypeKind::AbstractInt) s = T.abstract_float();
    if (!is_float_kind(s->kind)) return fail(e->span, "matrices hold floating-point values");
    return construct(e, T.mat(n[3] - '0', n[5] - '0', s));
  }
  if (n == "array") {
    const Type* el = common_type(e->args, e->span);
    QM_WGSL_TRY(el);
    return construct(e, T.array(el, e->args.size()));
  }
  return fail(e->callee->span, "this type needs template arguments");
}

// ---- statements -----------------------------------------------------------------------------

bool Resolver::declare_local(std::string_view name, Span span, Param* p, LocalDecl* l) {
  if (scopes_.in_innermost(name)) return fail(span, "redeclaration in the same scope");
  scopes_.declare(name, p, l);
  return true;
}

Resolver::Behaviors Resolver::block(Stmt* s, bool new_scope) {
  if (new_scope) scopes_.open();
  uint8_t b = kNext;
  for (Stmt* st : s->stmts) {
    const Behaviors sb = stmt(st);
    QM_WGSL_TRY(sb);
    if (b & kNext) b = static_cast<uint8_t>((b & ~kNext) | *sb);
  }
  if (new_scope) scopes_.close();
  return b;
}

bool Resolver::assign_target(Expr* lhs, Span span) {
  if (!lhs->is_ref)
    return fail(lhs->span, "cannot assign to a value", "this is not a variable or a reference");
  if (lhs->ref_access == Access::Read)
    return fail(lhs->span, "cannot assign to a read-only reference");
  if (lhs->type->kind == TypeKind::Atomic)
    return fail(span, "atomics must be written with atomicStore");
  if (!lhs->type->is_constructible())
    return fail(span, fmt::format("cannot assign a value of type {}", type_name(lhs->type)));
  return true;
}

Resolver::Behaviors Resolver::stmt(Stmt* s) {
  switch (s->kind) {
    case StmtKind::Block: return block(s);
    case StmtKind::Local: return variable_statement(s);
    case StmtKind::Assign: return assignment_statement(s);
    case StmtKind::Phony:
      QM_WGSL_TRY(expr(s->expr));
      QM_WGSL_TRY(require_value(s->expr));
      if (s->expr->type->kind == TypeKind::Atomic)
        return fail(s->expr->span, "atomics must be read with atomicLoad");
      return kNext;
    case StmtKind::Increment:
    case StmtKind::Decrement: return increment_statement(s);
    case StmtKind::If: return if_statement(s);
    case StmtKind::Switch: return switch_statement(s);
    case StmtKind::Loop: return loop_statement(s);
    case StmtKind::For: return for_statement(s);
    case StmtKind::While: return while_statement(s);
    case StmtKind::Break:
      if (loops_ == 0 && switches_ == 0) return fail(s->span, "break outside a loop or switch");
      if (loops_ == continuing_loop_ && switches_ == 0)
        return fail(s->span, "use 'break if' to leave a loop from its continuing block");
      return kBreak;
    case StmtKind::BreakIf:
      QM_WGSL_TRY(expr(s->expr));
      if (s->expr->type->kind != TypeKind::Bool)
        return fail(s->expr->span, "a break-if condition must be bool");
      return kNext;
    case StmtKind::Continue:
      if (loops_ == 0) return fail(s->span, "continue outside a loop");
      if (loops_ == continuing_loop_)
        return fail(s->span, "continue is not allowed in a continuing block");
      return kContinue;
    case StmtKind::Return: return return_statement(s);
    case StmtKind::Discard: return kNext;
    case StmtKind::Call: return call_statement(s);
    case StmtKind::ConstAssert:
      QM_WGSL_TRY(expr(s->expr));
      if (s->expr->type->kind != TypeKind::Bool || !s->expr->value)
        return fail(s->expr->span, "const_assert needs a constant bool expression");
      if (!s->expr->value->c[0].b) return fail(s->expr->span, "const_assert failed");
      return kNext;
  }
  return kNext;
}

// variable_or_value_statement: var, let and const in a function.
Resolver::Behaviors Resolver::variable_statement(Stmt* s) {
  LocalDecl* l = s->local;
  const Type* declared = l->type_expr ? type_of(l->type_expr) : nullptr;
  if (l->type_expr) QM_WGSL_TRY(declared);
  if (!declared && !l->init) return fail(l->name_span, "a variable needs a type or an initializer");
  if (l->init) {
    QM_WGSL_TRY(expr(l->init));
    QM_WGSL_TRY(require_value(l->init));
    if (l->init->type->kind == TypeKind::Atomic)
      return fail(l->init->span, "atomics must be read with atomicLoad");
    if (declared)
      QM_WGSL_TRY(convert(l->init, declared, "initializer"));
    else if (l->kind != LocalKind::Const)
      QM_WGSL_TRY(materialize(l->init));
  }
  l->type = declared ? declared : l->init->type;
  if (l->kind == LocalKind::Const) {
    if (l->init->stage != Stage::Const)
      return fail(l->init->span, "a const's initializer must be a constant expression");
    l->value = l->init->value;
  }
  if (l->kind == LocalKind::Var && !l->type->is_constructible())
    return fail(l->name_span,
                fmt::format("type {} cannot be stored in a function variable", type_name(l->type)));
  if (l->kind == LocalKind::Let && !l->type->is_constructible() && l->type->kind != TypeKind::Ptr)
    return fail(l->name_span, fmt::format("type {} cannot be held by a let", type_name(l->type)));
  QM_WGSL_TRY(declare_local(l->name, l->name_span, nullptr, l));
  return kNext;
}

Resolver::Behaviors Resolver::assignment_statement(Stmt* s) {
  QM_WGSL_TRY(expr(s->lhs));
  QM_WGSL_TRY(expr(s->expr));
  QM_WGSL_TRY(require_value(s->expr));
  QM_WGSL_TRY(assign_target(s->lhs, s->span));
  if (s->compound)
    QM_WGSL_TRY(compound_assignment(s));
  else
    QM_WGSL_TRY(convert(s->expr, s->lhs->type, "assigned value"));
  return kNext;
}

// An integer divisor that is a constant must not be zero in any component, whatever the
// dividend (WGSL "Arithmetic Expressions"); a constant dividend gets the constant message.
bool Resolver::nonzero_divisor(BinaryOp op, const Expr* divisor) {
  const Type* s = divisor->type->scalar();
  if (!divisor->value || !s || !s->is_integer_scalar()) return true;
  for (const Scalar& c : divisor->value->c)
    if (c.i == 0)
      return fail(divisor->span, op == BinaryOp::Div ? "integer division by a constant zero"
                                                     : "integer remainder by a constant zero");
  return true;
}

// `lhs op= value`: the operator's operand rules, with the result stored back into `lhs`.
bool Resolver::compound_assignment(Stmt* s) {
  const Type* lt = s->lhs->type;
  const Type* rt = s->expr->type;
  const BinaryOp op = *s->compound;
  const bool shift = op == BinaryOp::Shl || op == BinaryOp::Shr;
  if (shift) {
    if (!lt->scalar()->is_integer_scalar()) return fail(s->span, "shifts need integers");
    QM_WGSL_TRY(convert(s->expr, T.with_scalar(rt, T.u32()), "shift amount"));
    // As for `<<` and `>>`: a constant amount must be less than the bit width.
    if (s->expr->value)
      for (const Scalar& c : s->expr->value->c)
        if (c.i >= 32)
          return fail(s->expr->span,
                      fmt::format("shift by {} is not less than the bit width {}", c.i, 32));
  } else if (lt->kind == TypeKind::Matrix || rt->kind == TypeKind::Matrix) {
    if (!(op == BinaryOp::Mul && lt->kind == TypeKind::Matrix &&
          (rt->is_scalar() ||
           (rt->kind == TypeKind::Matrix && rt->width == lt->width && rt->rows == lt->width))) &&
        !((op == BinaryOp::Add || op == BinaryOp::Sub) && conversion_rank(rt, lt)))
      return fail(s->span, fmt::format("no operator '{}=' for {} and {}", spelling(op),
                                       type_name(lt), type_name(rt)));
    if (rt->is_scalar())
      QM_WGSL_TRY(convert(s->expr, lt->elem, "operand"));
    else
      QM_WGSL_TRY(convert(s->expr, T.with_scalar(rt, lt->elem), "operand"));
  } else {
    if (rt->kind == TypeKind::Vector && lt->kind != TypeKind::Vector)
      return fail(s->span, "cannot assign a vector result to a scalar");
    if (rt->kind == TypeKind::Vector && rt->width != lt->width)
      return fail(s->span, "mismatched vector sizes");
    QM_WGSL_TRY(convert(s->expr, T.with_scalar(rt, lt->scalar()), "operand"));
    const Type* sc = lt->scalar();
    const bool ok = op == BinaryOp::And || op == BinaryOp::Or
                        ? (sc->is_integer_scalar() || sc->kind == TypeKind::Bool)
                    : op == BinaryOp::Xor ? sc->is_integer_scalar()
                                          : sc->kind != TypeKind::Bool;
    if (!ok)
      return fail(s->span, fmt::format("no operator '{}=' for {}", spelling(op), type_name(lt)));
    if (op == BinaryOp::Div || op == BinaryOp::Mod) QM_WGSL_TRY(nonzero_divisor(op, s->expr));
  }
  return true;
}

Resolver::Behaviors Resolver::increment_statement(Stmt* s) {
  QM_WGSL_TRY(expr(s->lhs));
  QM_WGSL_TRY(assign_target(s->lhs, s->span));
  if (s->lhs->type->kind != TypeKind::I32 && s->lhs->type->kind != TypeKind::U32)
    return fail(s->span, fmt::format("increment and decrement need i32 or u32, found {}",
                                     type_name(s->lhs->type)));
  return kNext;
}

Resolver::Behaviors Resolver::if_statement(Stmt* s) {
  QM_WGSL_TRY(expr(s->expr));
  if (s->expr->type->kind != TypeKind::Bool)
    return fail(s->expr->span,
                fmt::format("an if condition must be bool, found {}", type_name(s->expr->type)));
  const Behaviors then_part = block(s->then_block);
  QM_WGSL_TRY(then_part);
  const Behaviors else_part = s->else_stmt ? stmt(s->else_stmt) : Behaviors(kNext);
  QM_WGSL_TRY(else_part);
  return static_cast<uint8_t>(*then_part | *else_part);
}

Resolver::Behaviors Resolver::switch_statement(Stmt* s) {
  QM_WGSL_TRY(expr(s->expr));
  QM_WGSL_TRY(materialize(s->expr));
  const Type* st = s->expr->type;
  if (st->kind != TypeKind::I32 && st->kind != TypeKind::U32)
    return fail(s->expr->span,
                fmt::format("a switch selector must be i32 or u32, found {}", type_name(st)));
  int defaults = 0;
  std::map<int64_t, Span> seen;
  uint8_t b = 0;
  ++switches_;
  for (SwitchClause& c : s->clauses) {
    if (c.has_default && ++defaults > 1)
      return fail(c.span, "a switch must have exactly one default clause");
    for (Expr* sel : c.selectors) {
      QM_WGSL_TRY(expr(sel));
      if (sel->stage != Stage::Const || !sel->value)
        return fail(sel->span, "case selectors must be constant expressions");
      QM_WGSL_TRY(convert(sel, st, "case selector"));
      const int64_t v = sel->value->c[0].i;
      if (auto [it, ok] = seen.emplace(v, sel->span); !ok)
        return fail(sel->span, "duplicate case selector", "",
                    {note_at(it->second, "the value is first used here")});
    }
    const Behaviors body = block(c.body);
    QM_WGSL_TRY(body);
    const uint8_t cb = *body;
    // A break leaves the switch, and the statement after it runs next.
    b |= (cb & kBreak) ? static_cast<uint8_t>((cb & ~kBreak) | kNext) : cb;
  }
  --switches_;
  if (defaults != 1) return fail(s->span, "a switch must have exactly one default clause");
  return b;
}

template <class F>
Resolver::Behaviors Resolver::in_loop(F body) {
  ++loops_;
  const int saved_switches = switches_;
  switches_ = 0;
  const Behaviors b = body();
  switches_ = saved_switches;
  --loops_;
  return b;
}

// The first `continue` of `s` that leaves the loop around it, if any (loops inside have their
// own).
const Stmt* first_continue(const Stmt* s) {
  if (!s) return nullptr;
  switch (s->kind) {
    case StmtKind::Continue: return s;
    case StmtKind::Block:
      for (const Stmt* c : s->stmts)
        if (const Stmt* found = first_continue(c)) return found;
      return nullptr;
    case StmtKind::If:
      if (const Stmt* found = first_continue(s->then_block)) return found;
      return first_continue(s->else_stmt);
    case StmtKind::Switch:
      for (const SwitchClause& c : s->clauses)
        if (const Stmt* found = first_continue(c.body)) return found;
      return nullptr;
    default: return nullptr;
  }
}

// A continuing block runs in the scope of the body's declarations, so a `continue` may not
// skip one that the continuing block uses (WGSL "continue Statement").
bool Resolver::check_continues(const Stmt* s) {
  std::vector<std::pair<const LocalDecl*, Span>> used;
  walk_stmt(
      s->continuing,
      [&](const Expr* x) {
        if (x->kind == ExprKind::Ident && x->ref == RefKind::Local)
          used.push_back({x->local, x->span});
      },
      [](const Stmt*) {});
  const Stmt* skipping = nullptr;  // the first continue above the declarations that follow
  for (const Stmt* st : s->body->stmts) {
    if (skipping && st->kind == StmtKind::Local)
      for (const auto& [local, span] : used)
        if (local == st->local)
          return fail(skipping->span,
                      fmt::format("this continue skips the declaration of '{}', which the "
                                  "continuing block uses",
                                  local->name),
                      "",
                      {note_at(local->name_span, "declared here"),
                       note_at(span, "used by the continuing block here")});
    if (!skipping) skipping = first_continue(st);
  }
  return true;
}

Resolver::Behaviors Resolver::loop_statement(Stmt* s) {
  const Behaviors looped = in_loop([&]() -> Behaviors {
    // The continuing block sees the body's declarations.
    scopes_.open();
    const Behaviors got = block(s->body, false);
    QM_WGSL_TRY(got);
    uint8_t body = *got;
    if (s->continuing) {
      const bool saved = std::exchange(in_continuing_, true);
      const int saved_loop = std::exchange(continuing_loop_, loops_);
      QM_WGSL_TRY(block(s->continuing));
      in_continuing_ = saved;
      continuing_loop_ = saved_loop;
      for (Stmt* st : s->continuing->stmts)
        if (st->kind == StmtKind::BreakIf) body |= kBreak;
      QM_WGSL_TRY(check_continues(s));
    }
    scopes_.close();
    return body;
  });
  QM_WGSL_TRY(looped);
  const uint8_t b = *looped;
  if (b & kBreak) return static_cast<uint8_t>((b & ~(kBreak | kContinue)) | kNext);
  const uint8_t out = static_cast<uint8_t>(b & ~(kNext | kContinue));
  if (out == 0) return fail(s->span, "the loop never exits", "add a break, a break if or a return");
  return out;
}

Resolver::Behaviors Resolver::for_statement(Stmt* s) {
  scopes_.open();
  if (s->init) {
    if (s->init->kind == StmtKind::Call && s->init->expr->kind != ExprKind::Call)
      return fail(s->init->span, "invalid for initializer");
    QM_WGSL_TRY(stmt(s->init));
  }
  if (s->expr) {
    QM_WGSL_TRY(expr(s->expr));
    if (s->expr->type->kind != TypeKind::Bool)
      return fail(s->expr->span, "a for condition must be bool");
  }
  const Behaviors b = in_loop([&]() -> Behaviors {
    if (s->update) {
      if (s->update->kind == StmtKind::Local)
        return fail(s->update->span, "a for update cannot declare");
      QM_WGSL_TRY(stmt(s->update));
    }
    return block(s->body);
  });
  QM_WGSL_TRY(b);
  scopes_.close();
  return static_cast<uint8_t>((*b & ~(kBreak | kContinue)) | kNext);
}

Resolver::Behaviors Resolver::while_statement(Stmt* s) {
  QM_WGSL_TRY(expr(s->expr));
  if (s->expr->type->kind != TypeKind::Bool)
    return fail(s->expr->span, "a while condition must be bool");
  const Behaviors b = in_loop([&] { return block(s->body); });
  QM_WGSL_TRY(b);
  return static_cast<uint8_t>((*b & ~(kBreak | kContinue)) | kNext);
}

Resolver::Behaviors Resolver::return_statement(Stmt* s) {
  if (in_continuing_) return fail(s->span, "return is not allowed in a continuing block");
  if (s->expr) {
    QM_WGSL_TRY(expr(s->expr));
    QM_WGSL_TRY(require_value(s->expr));
    if (fn_->return_type->kind == TypeKind::Void)
      return fail(s->expr->span, "this function returns no value");
    QM_WGSL_TRY(convert(s->expr, fn_->return_type, "return value"));
  } else if (fn_->return_type->kind != TypeKind::Void) {
    return fail(s->span,
                fmt::format("missing return value of type {}", type_name(fn_->return_type)));
  }
  return kReturn;
}

// A call whose value is dropped: only functions without a result, and atomics, may be.
Resolver::Behaviors Resolver::call_statement(Stmt* s) {
  QM_WGSL_TRY(expr(s->expr));
  const Expr* c = s->expr;
  const bool atomic =
      c->builtin != Builtin::None && builtin_def(c->builtin).family == BuiltinFamily::Atomic;
  if (!c->global && c->type->kind != TypeKind::Void && !atomic)
    return fail(c->span, "the result of this builtin function must be used",
                "assign it, or use '_ = ...'");
  if (c->global) {
    for (const Attribute& a : c->global->attrs)
      if (a.name == "must_use") return fail(c->span, "the result of this function must be used");
  }
  return kNext;
}

// ---- builtin functions: dispatch and shared rules -------------------------------------------

bool is_float_vec_or_scalar(const Type* t) {
  const Type* s = t->scalar();
  return s && t->kind != TypeKind::Matrix && is_float_kind(s->kind);
}

// What a component-wise builtin's diagnostics say it wants, from the components it accepts.
std::string_view components_wanted(uint8_t allow) {
  if (allow == kFloat) return "a floating-point scalar or vector";
  if (!(allow & kFloat)) return "an integer scalar or vector";
  return "a numeric scalar or vector";
}

bool Resolver::builtin_call(Expr* e) {
  const BuiltinDef* b = find_builtin(e->callee->name);
  if (!b) return fail(e->callee->span, "unknown function", "no function or builtin has this name");
  e->builtin = b->id;
  e->stage = merge_stage(e->args);
  if (b->family != BuiltinFamily::Atomic)
    for (Expr* x : e->args)
      if (x->type->kind == TypeKind::Atomic)
        return fail(x->span, "atomics must be read with atomicLoad");
  switch (b->family) {
    case BuiltinFamily::Numeric: QM_WGSL_TRY(type_numeric(e, *b)); break;
    case BuiltinFamily::Packing: QM_WGSL_TRY(type_packing(e, *b)); break;
    case BuiltinFamily::Array: return type_array(e, *b);
    case BuiltinFamily::Synchronization: return type_synchronization(e, *b);
    case BuiltinFamily::Atomic: return type_atomic(e, *b);
    case BuiltinFamily::Texture: return type_texture(e, *b);
    case BuiltinFamily::Unsupported:
      return fail(e->callee->span, "this builtin function is not supported");
  }
  return evaluate(e, *b);
}

// A call of constant arguments is evaluated by its row, as WGSL evaluates it at shader creation;
// a call whose arguments the evaluator left without values stays for run time.
bool Resolver::evaluate(Expr* e, const BuiltinDef& b) {
  if (e->stage != Stage::Const || !b.eval) return true;
  std::array<const Value*, 4> values{};
  std::array<const Type*, 4> types{};
  QM_ASSERT(e->args.size() <= values.size(), "builtin {} has too many arguments", b.name);
  for (size_t i = 0; i < e->args.size(); ++i) {
    if (!e->args[i]->value) return true;
    values[i] = &*e->args[i]->value;
    types[i] = e->args[i]->type;
  }
  const size_t n = e->args.size();
  ConstResult v = b.eval(b, ConstCall{.args = std::span(values.data(), n),
                                      .types = std::span(types.data(), n),
                                      .result = e->type});
  if (!v) return fail(e->span, std::move(v.error()));
  e->value = std::move(*v);
  return true;
}

bool Resolver::builtin_arity(Expr* e, size_t lo, size_t hi) {
  const size_t n = e->args.size();
  const std::string_view name = builtin_def(e->builtin).name;
  if (n < lo || n > hi)
    return fail(
        e->span,
        lo == hi ? fmt::format("{} takes {} argument{}, found {}", name, lo, lo == 1 ? "" : "s", n)
                 : fmt::format("{} takes {} to {} arguments, found {}", name, lo, hi, n));
  return true;
}

// The call is evaluated at run time: its arguments take their concrete types.
bool Resolver::builtin_runtime(Expr* e) {
  e->stage = Stage::Runtime;
  for (Expr* x : e->args) QM_WGSL_TRY(materialize(x));
  return true;
}

Failed Resolver::bad_builtin_arg(const Expr* e, const Expr* x, std::string_view want) {
  return fail(x->span, fmt::format("{} needs {} here, found {}", builtin_def(e->builtin).name, want,
                                   type_name(x->type)));
}

// Component-wise numeric builtins: `args` arguments sharing one scalar or vector type whose
// component `allow` accepts. Abstract integers become abstract floats where integers are not
// accepted. Returns the shared type, which is also the result's.
const Type* Resolver::componentwise(Expr* e, size_t args, uint8_t allow, std::string_view want) {
  QM_WGSL_TRY(builtin_arity(e, args, args));
  auto& a = e->args;
  const Type* t = common_type(a, e->span);
  QM_WGSL_TRY(t);
  const Type* s = t->scalar();
  if (!s || t->kind == TypeKind::Matrix || s->kind == TypeKind::Bool)
    return bad_builtin_arg(e, a[0], want);
  if (s->kind == TypeKind::AbstractInt && !(allow & (kSint | kUint | kAbstractInt))) {
    s = T.abstract_float();
    t = T.with_scalar(t, s);
  }
  const bool ok = (is_float_kind(s->kind) && (allow & kFloat)) ||
                  (s->kind == TypeKind::I32 && (allow & kSint)) ||
                  (s->kind == TypeKind::U32 && (allow & kUint)) ||
                  (s->kind == TypeKind::AbstractInt && (allow & (kSint | kUint | kAbstractInt)));
  if (!ok) return bad_builtin_arg(e, a[0], want);
  for (Expr* x : a) QM_WGSL_TRY(convert(x, t, "argument"));
  if (e->stage == Stage::Runtime) {
    t = T.concretize(t);
    for (Expr* x : a) QM_WGSL_TRY(materialize(x));
  }
  e->type = t;
  return t;
}

// ---- builtin functions: numeric -------------------------------------------------------------

bool Resolver::type_numeric(Expr* e, const BuiltinDef& b) {
  auto& a = e->args;
  const std::string_view n = b.name;
  switch (b.rule) {
    case BuiltinRule::Componentwise:
    case BuiltinRule::MinMax:
      QM_WGSL_TRY(componentwise(e, b.args, b.components, components_wanted(b.components)));
      return true;
    case BuiltinRule::Derivative:
      QM_WGSL_TRY(componentwise(e, 1, kFloat, "f32 or a vector of f32"));
      QM_WGSL_TRY(builtin_runtime(e));
      e->type = T.concretize(e->type);
      return true;
    case BuiltinRule::IntegerBits:
      // Defined on i32 and u32 only: abstract integers take i32.
      QM_WGSL_TRY(componentwise(e, 1, b.components, components_wanted(b.components)));
      for (Expr* x : a) QM_WGSL_TRY(materialize(x));
      e->type = T.concretize(e->type);
      return true;
    case BuiltinRule::Quantize:
      QM_WGSL_TRY(componentwise(e, 1, kFloat, "f32 or a vector of f32"));
      for (Expr* x : a) QM_WGSL_TRY(materialize(x));
      e->type = T.concretize(e->type);
      return true;
    case BuiltinRule::Mix: {
      QM_WGSL_TRY(builtin_arity(e, 3, 3));
      if (a[2]->type->is_scalar() &&
          (a[0]->type->kind == TypeKind::Vector || a[1]->type->kind == TypeKind::Vector)) {
        std::vector<Expr*> two = {a[0], a[1]};
        const Type* t = common_type(two, e->span);
        QM_WGSL_TRY(t);
        if (t->kind != TypeKind::Vector ||
            !(is_float_kind(t->elem->kind) || t->elem->kind == TypeKind::AbstractInt))
          return bad_builtin_arg(e, a[0], "a floating-point vector");
        const Type* s = t->elem->kind == TypeKind::AbstractInt ? T.abstract_float() : t->elem;
        if (!conversion_rank(a[2]->type, s)) {
          if (a[2]->type->kind == TypeKind::F32 && s->kind == TypeKind::AbstractFloat)
            s = T.f32();
          else
            return bad_builtin_arg(e, a[2], "a floating-point blend factor");
        }
        t = T.vec(t->width, s);
        QM_WGSL_TRY(convert(a[0], t, "argument"));
        QM_WGSL_TRY(convert(a[1], t, "argument"));
        QM_WGSL_TRY(convert(a[2], s, "blend factor"));
        e->type = t;
        if (e->stage == Stage::Runtime) {
          QM_WGSL_TRY(builtin_runtime(e));
          e->type = T.concretize(t);
        }
        return true;
      }
      QM_WGSL_TRY(componentwise(e, 3, kFloat, components_wanted(kFloat)));
      return true;
    }
    case BuiltinRule::Dot: {
      QM_WGSL_TRY(builtin_arity(e, 2, 2));
      const Type* t = common_type(a, e->span);
      QM_WGSL_TRY(t);
      if (t->kind != TypeKind::Vector || t->elem->kind == TypeKind::Bool)
        return bad_builtin_arg(e, a[0], "a numeric vector");
      for (Expr* x : a) QM_WGSL_TRY(convert(x, t, "argument"));
      e->type = t->elem;
      if (e->stage == Stage::Runtime) {
        QM_WGSL_TRY(builtin_runtime(e));
        e->type = T.concretize(e->type);
      }
      return true;
    }
    case BuiltinRule::Cross: {
      const Type* t = componentwise(e, 2, kFloat, "vec3<f32>");
      QM_WGSL_TRY(t);
      if (t->kind != TypeKind::Vector || t->width != 3)
        return bad_builtin_arg(e, a[0], "a 3-component float vector");
      return true;
    }
    case BuiltinRule::Length: {
      const Type* t = componentwise(e, b.args, kFloat, components_wanted(kFloat));
      QM_WGSL_TRY(t);
      e->type = t->scalar();
      return true;
    }
    case BuiltinRule::FloatVector: {
      const Type* t = componentwise(e, b.args, kFloat, "a floating-point vector");
      QM_WGSL_TRY(t);
      if (t->kind != TypeKind::Vector) return bad_builtin_arg(e, a[0], "a floating-point vector");
      return true;
    }
    case BuiltinRule::Refract: {
      QM_WGSL_TRY(builtin_arity(e, 3, 3));
      std::vector<Expr*> two = {a[0], a[1]};
      const Type* t = common_type(two, e->span);
      QM_WGSL_TRY(t);
      if (t->kind != TypeKind::Vector || !is_float_kind(t->elem->kind))
        return bad_builtin_arg(e, a[0], "a floating-point vector");
      if (t->elem->kind == TypeKind::AbstractInt) t = T.with_scalar(t, T.abstract_float());
      QM_WGSL_TRY(convert(a[0], t, "argument"));
      QM_WGSL_TRY(convert(a[1], t, "argument"));
      QM_WGSL_TRY(convert(a[2], t->elem, "argument"));
      e->type = t;
      if (e->stage == Stage::Runtime) {
        QM_WGSL_TRY(builtin_runtime(e));
        e->type = T.concretize(t);
      }
      return true;
    }
    case BuiltinRule::Determinant:
    case BuiltinRule::Transpose: {
      QM_WGSL_TRY(builtin_arity(e, 1, 1));
      const Type* t = a[0]->type;
      if (t->kind != TypeKind::Matrix) return bad_builtin_arg(e, a[0], "a matrix");
      if (b.rule == BuiltinRule::Determinant && t->width != t->rows)
        return bad_builtin_arg(e, a[0], "a square matrix");
      if (e->stage == Stage::Runtime) {
        QM_WGSL_TRY(builtin_runtime(e));
        t = a[0]->type;
      }
      e->type = b.rule == BuiltinRule::Determinant ? t->elem : T.mat(t->rows, t->width, t->elem);
      return true;
    }
    case BuiltinRule::AllAny: {
      QM_WGSL_TRY(builtin_arity(e, 1, 1));
      const Type* s = a[0]->type->scalar();
      if (!s || s->kind != TypeKind::Bool || a[0]->type->kind == TypeKind::Matrix)
        return bad_builtin_arg(e, a[0], "bool or a vector of bool");
      e->type = T.boolean();
      return true;
    }
    case BuiltinRule::Select: {
      QM_WGSL_TRY(builtin_arity(e, 3, 3));
      std::vector<Expr*> two = {a[0], a[1]};
      const Type* t = common_type(two, e->span);
      QM_WGSL_TRY(t);
      if (!t->is_scalar() && t->kind != TypeKind::Vector)
        return bad_builtin_arg(e, a[0], "a scalar or vector");
      QM_WGSL_TRY(convert(a[0], t, "argument"));
      QM_WGSL_TRY(convert(a[1], t, "argument"));
      const Type* c = a[2]->type;
      const bool ok = c->kind == TypeKind::Bool ||
                      (c->kind == TypeKind::Vector && c->elem->kind == TypeKind::Bool &&
                       t->kind == TypeKind::Vector && c->width == t->width);
      if (!ok)
        return bad_builtin_arg(
            e, a[2], t->kind == TypeKind::Vector ? "bool or a matching vector of bool" : "bool");
      e->type = t;
      if (e->stage == Stage::Runtime) {
        QM_WGSL_TRY(builtin_runtime(e));
        e->type = T.concretize(t);
      }
      return true;
    }
    case BuiltinRule::Bits: {
      const size_t k = b.args - 2u;  // the integer values before the offset and count
      QM_WGSL_TRY(builtin_arity(e, b.args, b.args));
      std::vector<Expr*> vals(a.begin(), a.begin() + static_cast<long>(k));
      const Type* t = common_type(vals, e->span);
      QM_WGSL_TRY(t);
      if (!t->scalar() || !t->scalar()->is_integer_scalar() || t->kind == TypeKind::Matrix)
        return bad_builtin_arg(e, a[0], "an integer scalar or vector");
      t = T.concretize(t);
      for (size_t i = 0; i < k; ++i) QM_WGSL_TRY(convert(a[i], t, "argument"));
      QM_WGSL_TRY(convert(a[k], T.u32(), "offset"));
      QM_WGSL_TRY(convert(a[k + 1], T.u32(), "count"));
      if (e->stage == Stage::Runtime) QM_WGSL_TRY(builtin_runtime(e));
      e->type = t;
      return true;
    }
    case BuiltinRule::Ldexp: {
      QM_WGSL_TRY(builtin_arity(e, 2, 2));
      const Type* s = a[0]->type->scalar();
      if (s && s->kind == TypeKind::AbstractInt)
        QM_WGSL_TRY(convert(a[0], T.with_scalar(a[0]->type, T.abstract_float()), "argument"));
      if (!is_float_vec_or_scalar(a[0]->type))
        return bad_builtin_arg(e, a[0], "a floating-point scalar or vector");
      // Abstract with an abstract exponent; otherwise f32 with an i32 exponent.
      const bool abstract = e->stage == Stage::Const && a[0]->type->is_abstract() &&
                            a[1]->type->scalar() &&
                            a[1]->type->scalar()->kind == TypeKind::AbstractInt;
      if (!abstract) QM_WGSL_TRY(materialize(a[0]));
      QM_WGSL_TRY(convert(a[1], T.with_scalar(a[1]->type, abstract ? T.abstract_int() : T.i32()),
                          "exponent"));
      if (a[1]->type->kind == TypeKind::Vector) {
        if (a[0]->type->kind != TypeKind::Vector || a[0]->type->width != a[1]->type->width)
          return bad_builtin_arg(e, a[1], "an exponent of the value's shape");
      } else if (a[0]->type->kind == TypeKind::Vector) {
        return bad_builtin_arg(e, a[1], "an exponent of the value's shape");
      }
      if (e->stage == Stage::Runtime) QM_WGSL_TRY(builtin_runtime(e));
      e->type = a[0]->type;
      return true;
    }
    case BuiltinRule::SplitFloat: return split_float(e, b);
    case BuiltinRule::Bitcast: {
      QM_WGSL_TRY(builtin_arity(e, 1, 1));
      if (e->callee->templates.size() != 1)
        return fail(e->callee->span, "bitcast takes one template argument");
      const Type* to = type_of(e->callee->templates[0]);
      QM_WGSL_TRY(to);
      QM_WGSL_TRY(materialize(a[0]));
      const Type* from = a[0]->type;
      auto ok = [](const Type* t) {
        const Type* s = t->scalar();
        return s && t->kind != TypeKind::Matrix &&
               (s->kind == TypeKind::I32 || s->kind == TypeKind::U32 || s->kind == TypeKind::F32);
      };
      if (!ok(to) || !ok(from) ||
          (to->kind == TypeKind::Vector) != (from->kind == TypeKind::Vector) ||
          (to->kind == TypeKind::Vector && to->width != from->width))
        return fail(e->span,
                    fmt::format("cannot bitcast {} to {}", type_name(from), type_name(to)));
      e->named_type = to;
      e->type = to;
      return true;
    }
    default: break;
  }
  QM_ASSERT(false, "builtin {} has no numeric typing rule", n);
}

// modf and frexp: a struct of the fraction and the whole part or exponent. The result struct
// is shared by every call with the same argument type. Abstract arguments are taken as f32,
// so the result is always a concrete struct.
bool Resolver::split_float(Expr* e, const BuiltinDef& b) {
  QM_WGSL_TRY(builtin_arity(e, 1, 1));
  Expr* arg = e->args[0];
  const Type* t = arg->type;
  if (t->scalar() && t->scalar()->kind == TypeKind::AbstractInt)
    QM_WGSL_TRY(convert(arg, T.with_scalar(t, T.abstract_float()), "argument"));
  QM_WGSL_TRY(materialize(arg));
  t = arg->type;
  if (!is_float_vec_or_scalar(t))
    return bad_builtin_arg(e, arg, "a floating-point scalar or vector");
  const bool is_modf = b.id == Builtin::Modf;
  const Type* second = is_modf ? t : T.with_scalar(t, T.i32());
  const std::string name = t->kind == TypeKind::Vector
                               ? fmt::format("__{}_result_vec{}_f32", b.name, t->width)
                               : fmt::format("__{}_result_f32", b.name);
  const Type* result = T.find_struct(name);
  if (!result) {
    Type* r = T.new_struct(name);
    const uint32_t al = align_of(t), sz = static_cast<uint32_t>(size_of(t));
    StructMemberInfo first, other;
    first.name = "fract";
    first.type = t;
    first.align = al;
    first.size = sz;
    other.name = is_modf ? "whole" : "exp";
    other.type = second;
    other.align = al;
    other.size = sz;
    other.offset = (sz + al - 1) / al * al;
    r->members = {first, other};
    r->struct_align = al;
    r->struct_size = (other.offset + sz + al - 1) / al * al;
    result = r;
  }
  e->type = result;
  return true;
}

// ---- builtin functions: packing -------------------------------------------------------------

const Type* Resolver::fixed_type(FixedType f) {
  switch (f) {
    case FixedType::U32: return T.u32();
    case FixedType::I32: return T.i32();
    case FixedType::Vec2F32: return T.vec(2, T.f32());
    case FixedType::Vec4F32: return T.vec(4, T.f32());
    case FixedType::Vec4I32: return T.vec(4, T.i32());
    case FixedType::Vec4U32: return T.vec(4, T.u32());
    case FixedType::None: break;
  }
  return nullptr;
}

bool Resolver::type_packing(Expr* e, const BuiltinDef& b) {
  auto& a = e->args;
  const size_t params = b.params[1] == FixedType::None ? 1 : 2;
  QM_WGSL_TRY(builtin_arity(e, params, params));
  for (size_t i = 0; i < params; ++i)
    QM_WGSL_TRY(convert(a[i], fixed_type(b.params[i]), "argument"));
  e->type = fixed_type(b.result);
  return true;
}

// ---- builtin functions: arrays and synchronisation ------------------------------------------

bool Resolver::type_array(Expr* e, const BuiltinDef&) {
  QM_WGSL_TRY(builtin_arity(e, 1, 1));
  const Type* p = e->args[0]->type;
  if (p->kind != TypeKind::Ptr || p->space != AddressSpace::Storage ||
      p->elem->kind != TypeKind::Array || p->elem->count != 0)
    return bad_builtin_arg(e, e->args[0], "a pointer to a runtime-sized storage array");
  e->type = T.u32();
  return builtin_runtime(e);
}

bool Resolver::type_synchronization(Expr* e, const BuiltinDef& b) {
  if (b.rule == BuiltinRule::Barrier) {
    QM_WGSL_TRY(builtin_arity(e, 0, 0));
    e->type = T.void_type();
    QM_WGSL_TRY(builtin_runtime(e));
    return true;
  }
  // workgroupUniformLoad
  QM_WGSL_TRY(builtin_arity(e, 1, 1));
  const Type* p = e->args[0]->type;
  if (p->kind != TypeKind::Ptr || p->space != AddressSpace::Workgroup)
    return bad_builtin_arg(e, e->args[0], "a pointer into the workgroup address space");
  // An atomic is loaded atomically, as its value.
  const bool atomic = p->elem->kind == TypeKind::Atomic;
  if (!atomic && !p->elem->is_constructible())
    return bad_builtin_arg(e, e->args[0], "a pointer to a constructible value or an atomic");
  e->type = atomic ? p->elem->elem : p->elem;
  return builtin_runtime(e);
}

// ---- builtin functions: atomics -------------------------------------------------------------

bool Resolver::type_atomic(Expr* e, const BuiltinDef& b) {
  auto& a = e->args;
  if (a.empty()) return fail(e->span, fmt::format("{} needs a pointer to an atomic", b.name));
  const Type* p = a[0]->type;
  if (p->kind != TypeKind::Ptr || p->elem->kind != TypeKind::Atomic ||
      !(p->space == AddressSpace::Workgroup || p->space == AddressSpace::Storage) ||
      p->access != Access::ReadWrite)
    return bad_builtin_arg(e, a[0], "a read_write pointer to an atomic");
  const Type* s = p->elem->elem;
  QM_WGSL_TRY(builtin_runtime(e));
  switch (b.rule) {
    case BuiltinRule::AtomicLoad:
      QM_WGSL_TRY(builtin_arity(e, 1, 1));
      e->type = s;
      return true;
    case BuiltinRule::AtomicStore:
      QM_WGSL_TRY(builtin_arity(e, 2, 2));
      QM_WGSL_TRY(convert(a[1], s, "argument"));
      e->type = T.void_type();
      return true;
    case BuiltinRule::AtomicCompareExchange: {
      QM_WGSL_TRY(builtin_arity(e, 3, 3));
      QM_WGSL_TRY(convert(a[1], s, "argument"));
      QM_WGSL_TRY(convert(a[2], s, "argument"));
      // One result struct per scalar type, so that results of several calls share a type.
      const std::string name = fmt::format("__atomic_compare_exchange_result_{}", s->name);
      if (const Type* shared_result = T.find_struct(name)) {
        e->type = shared_result;
        return true;
      }
      Type* r = T.new_struct(name);
      StructMemberInfo old_value, exchanged;
      old_value.name = "old_value";
      old_value.type = s;
      old_value.align = old_value.size = 4;
      exchanged.name = "exchanged";
      exchanged.type = T.boolean();
      exchanged.offset = 4;
      exchanged.align = exchanged.size = 4;
      r->members.push_back(old_value);
      r->members.push_back(exchanged);
      r->struct_align = 4;
      r->struct_size = 8;
      e->type = r;
      return true;
    }
    default:  // read-modify-write
      QM_WGSL_TRY(builtin_arity(e, 2, 2));
      QM_WGSL_TRY(convert(a[1], s, "argument"));
      e->type = s;
      return true;
  }
}

// ---- builtin functions: textures ------------------------------------------------------------

// WGSL defines only plain and explicit-level sampling (without offsets), loads and size queries
// on 1-D textures.
bool allowed_on_1d(Builtin id) {
  switch (id) {
    case Builtin::TextureSample:
    case Builtin::TextureSampleLevel:
    case Builtin::TextureLoad:
    case Builtin::TextureDimensions:
    case Builtin::TextureNumLevels: return true;
    default: return false;
  }
}
bool allowed_on_storage(Builtin id) {
  switch (id) {
    case Builtin::TextureLoad:
    case Builtin::TextureStore:
    case Builtin::TextureDimensions:
    case Builtin::TextureNumLayers: return true;
    default: return false;
  }
}

bool Resolver::type_texture(Expr* e, const BuiltinDef& b) {
  auto& a = e->args;
  const std::string_view n = b.name;
  const Builtin id = b.id;
  if (a.empty()) return fail(e->span, fmt::format("{} needs a texture", n));
  size_t at = 0;
  Expr* component = nullptr;
  if (id == Builtin::TextureGather && a[0]->type->kind != TypeKind::Texture) component = a[at++];
  if (at >= a.size() || a[at]->type->kind != TypeKind::Texture)
    return bad_builtin_arg(e, a[at < a.size() ? at : 0], "a texture");
  const Type* tex = a[at++]->type;
  const TextureKind k = tex->texture;
  const bool depth = !tex->elem;
  const bool ms = k == TextureKind::Multisampled2d || k == TextureKind::DepthMultisampled2d;
  const bool storage = is_storage(k);
  const bool arrayed = k == TextureKind::T2dArray || k == TextureKind::CubeArray ||
                       k == TextureKind::Depth2dArray || k == TextureKind::Storage2dArray;
  const bool cube =
      k == TextureKind::Cube || k == TextureKind::CubeArray || k == TextureKind::DepthCube;
  const uint32_t dims = (cube || k == TextureKind::T3d || k == TextureKind::Storage3d) ? 3
                        : k == TextureKind::T1d                                        ? 1
                                                                                       : 2;
  // Coordinates, offsets and sizes of 1-D textures are scalars.
  auto vec_of = [&](const Type* s) { return dims == 1 ? s : T.vec(dims, s); };
  if (k == TextureKind::T1d && !allowed_on_1d(id))
    return bad_builtin_arg(e, a[0], "a texture that is not 1d");
  if (storage && !allowed_on_storage(id)) return bad_builtin_arg(e, a[0], "a sampled texture");
  if (!storage && id == Builtin::TextureStore) return bad_builtin_arg(e, a[0], "a storage texture");
  e->stage = Stage::Runtime;  // arguments are materialized once their types are known
  auto next_arg = [&](std::string_view what) -> Expr* {
    if (at >= a.size()) return fail(e->span, fmt::format("{} is missing its {} argument", n, what));
    return a[at++];
  };
  // Each of these returns whether it passed; an argument that next_arg found missing (null)
  // has failed already.
  auto done = [&]() -> bool {
    if (at != a.size())
      return fail(a[at]->span, fmt::format("too many arguments for {} on {}", n, type_name(tex)));
    for (Expr* x : a) QM_WGSL_TRY(materialize(x));
    return true;
  };
  auto want = [&](Expr* x, const Type* t, std::string_view what) -> bool {
    QM_WGSL_TRY(x);
    if (!conversion_rank(x->type, t))
      return fail(x->span, fmt::format("{} needs {} as its {}, found {}", n, type_name(t), what,
                                       type_name(x->type)));
    return convert(x, t, what);
  };
  auto int_arg = [&](Expr* x, std::string_view what) -> bool {
    QM_WGSL_TRY(x);
    if (x->type->kind == TypeKind::AbstractInt) QM_WGSL_TRY(convert(x, T.i32(), what));
    if (x->type->kind != TypeKind::I32 && x->type->kind != TypeKind::U32)
      return fail(x->span, fmt::format("{} needs i32 or u32 as its {}, found {}", n, what,
                                       type_name(x->type)));
    return true;
  };
  auto sampler_arg = [&](bool comparison) -> bool {
    Expr* s = next_arg("sampler");
    QM_WGSL_TRY(s);
    if (s->type->kind != TypeKind::Sampler || s->type->comparison != comparison)
      return bad_builtin_arg(e, s, comparison ? "a sampler_comparison" : "a sampler");
    return true;
  };
  auto coords = [&] { return want(next_arg("coordinates"), vec_of(T.f32()), "coordinates"); };
  auto array_index = [&] { return !arrayed || int_arg(next_arg("array index"), "array index"); };
  auto offset = [&]() -> bool {
    if (at < a.size()) {
      Expr* o = a[at++];
      if (cube || dims == 1)
        return fail(o->span, cube ? "cube textures take no offset" : "1d textures take no offset");
      QM_WGSL_TRY(want(o, T.vec(dims, T.i32()), "offset"));
      if (o->stage != Stage::Const)
        return fail(o->span, "a texture offset must be a constant expression");
      if (o->value)
        for (const Scalar& c : o->value->c)
          if (c.i < -8 || c.i > 7) return fail(o->span, "texture offsets must lie in [-8, 7]");
    }
    return true;
  };
  auto vec4_of_sampled = [&] { return T.vec(4, depth ? T.f32() : tex->elem); };
  auto sampled_float = [&]() -> bool {
    if (ms || (!depth && tex->elem->kind != TypeKind::F32))
      return fail(a[0]->span, fmt::format("{} cannot sample {}", n, type_name(tex)));
    return true;
  };
  switch (id) {
    case Builtin::TextureSample:
      QM_WGSL_TRY(sampled_float());
      QM_WGSL_TRY(sampler_arg(false));
      QM_WGSL_TRY(coords());
      QM_WGSL_TRY(array_index());
      QM_WGSL_TRY(offset());
      QM_WGSL_TRY(done());
      e->type = depth ? T.f32() : T.vec(4, T.f32());
      return true;
    case Builtin::TextureSampleBias:
      QM_WGSL_TRY(sampled_float());
      if (depth) return bad_builtin_arg(e, a[0], "a sampled texture");
      QM_WGSL_TRY(sampler_arg(false));
      QM_WGSL_TRY(coords());
      QM_WGSL_TRY(array_index());
      QM_WGSL_TRY(want(next_arg("bias"), T.f32(), "bias"));
      QM_WGSL_TRY(offset());
      QM_WGSL_TRY(done());
      e->type = T.vec(4, T.f32());
      return true;
    case Builtin::TextureSampleLevel: {
      QM_WGSL_TRY(sampled_float());
      QM_WGSL_TRY(sampler_arg(false));
      QM_WGSL_TRY(coords());
      QM_WGSL_TRY(array_index());
      Expr* level = next_arg("level");
      if (depth)
        QM_WGSL_TRY(int_arg(level, "level"));
      else
        QM_WGSL_TRY(want(level, T.f32(), "level"));
      QM_WGSL_TRY(offset());
      QM_WGSL_TRY(done());
      e->type = depth ? T.f32() : T.vec(4, T.f32());
      return true;
    }
    case Builtin::TextureSampleGrad:
      QM_WGSL_TRY(sampled_float());
      if (depth) return bad_builtin_arg(e, a[0], "a sampled texture");
      QM_WGSL_TRY(sampler_arg(false));
      QM_WGSL_TRY(coords());
      QM_WGSL_TRY(array_index());
      QM_WGSL_TRY(want(next_arg("ddx"), T.vec(dims, T.f32()), "ddx"));
      QM_WGSL_TRY(want(next_arg("ddy"), T.vec(dims, T.f32()), "ddy"));
      QM_WGSL_TRY(offset());
      QM_WGSL_TRY(done());
      e->type = T.vec(4, T.f32());
      return true;
    case Builtin::TextureSampleCompare:
    case Builtin::TextureSampleCompareLevel:
    case Builtin::TextureGatherCompare:
      if (!depth || ms) return bad_builtin_arg(e, a[0], "a depth texture");
      QM_WGSL_TRY(sampler_arg(true));
      QM_WGSL_TRY(coords());
      QM_WGSL_TRY(array_index());
      QM_WGSL_TRY(want(next_arg("depth reference"), T.f32(), "depth reference"));
      QM_WGSL_TRY(offset());
      QM_WGSL_TRY(done());
      e->type = id == Builtin::TextureGatherCompare ? T.vec(4, T.f32()) : T.f32();
      return true;
    case Builtin::TextureGather:
      if (ms || k == TextureKind::T3d) return bad_builtin_arg(e, a[0], "a 2d or cube texture");
      if (depth == (component != nullptr)) {
        return fail(e->span, depth ? "textureGather on a depth texture takes no component"
                                   : "textureGather needs a component first");
      }
      if (component) {
        QM_WGSL_TRY(int_arg(component, "component"));
        if (component->stage != Stage::Const)
          return fail(component->span, "the component must be a constant expression");
        if (component->value && (component->value->c[0].i < 0 || component->value->c[0].i > 3))
          return fail(component->span, "the component must be 0, 1, 2 or 3");
      }
      QM_WGSL_TRY(sampler_arg(false));
      QM_WGSL_TRY(coords());
      QM_WGSL_TRY(array_index());
      QM_WGSL_TRY(offset());
      QM_WGSL_TRY(done());
      e->type = vec4_of_sampled();
      return true;
    case Builtin::TextureLoad:
    case Builtin::TextureStore: {
      const bool load = id == Builtin::TextureLoad;
      if (cube) return bad_builtin_arg(e, a[0], "a texture that is not a cube");
      if (storage && (load ? tex->access == Access::Write : tex->access == Access::Read))
        return bad_builtin_arg(
            e, a[0],
            load ? "a storage texture with read access" : "a storage texture with write access");
      Expr* c = next_arg("coordinates");
      QM_WGSL_TRY(c);
      if (dims == 1) {
        QM_WGSL_TRY(int_arg(c, "coordinates"));
      } else {
        if (c->type->kind != TypeKind::Vector || c->type->width != dims ||
            !c->type->elem->is_integer_scalar())
          return fail(
              c->span,
              fmt::format("textureLoad needs vec{}<i32> or vec{}<u32> coordinates, found {}", dims,
                          dims, type_name(c->type)));
        if (c->type->elem->kind == TypeKind::AbstractInt)
          QM_WGSL_TRY(convert(c, T.vec(dims, T.i32()), "coordinates"));
      }
      QM_WGSL_TRY(array_index());
      if (!load) {
        QM_WGSL_TRY(want(next_arg("value"), T.vec(4, tex->elem), "value"));
        QM_WGSL_TRY(done());
        e->type = T.void_type();
        return true;
      }
      if (!storage)
        QM_WGSL_TRY(
            int_arg(next_arg(ms ? "sample index" : "level"), ms ? "sample index" : "level"));
      QM_WGSL_TRY(done());
      e->type = depth ? T.f32() : vec4_of_sampled();
      return true;
    }
    case Builtin::TextureDimensions:
      if (at < a.size()) {
        if (ms || storage)
          return fail(a[at]->span, "multisampled and storage textures take no level");
        QM_WGSL_TRY(int_arg(a[at++], "level"));
      }
      QM_WGSL_TRY(done());
      e->type = dims == 1 ? T.u32() : T.vec(dims == 3 && !cube ? 3 : 2, T.u32());
      return true;
    case Builtin::TextureNumLayers:
      if (!arrayed) return bad_builtin_arg(e, a[0], "an array texture");
      QM_WGSL_TRY(done());
      e->type = T.u32();
      return true;
    case Builtin::TextureNumLevels:
      if (ms) return bad_builtin_arg(e, a[0], "a texture that is not multisampled");
      QM_WGSL_TRY(done());
      e->type = T.u32();
      return true;
    case Builtin::TextureNumSamples:
      if (!ms) return bad_builtin_arg(e, a[0], "a multisampled texture");
      QM_WGSL_TRY(done());
      e->type = T.u32();
      return true;
    case Builtin::TextureSampleBaseClampToEdge:
      // texture_external, the function's other texture, is not supported.
      if (k != TextureKind::T2d || tex->elem->kind != TypeKind::F32)
        return bad_builtin_arg(e, a[0], "a texture_2d<f32>");
      QM_WGSL_TRY(sampler_arg(false));
      QM_WGSL_TRY(coords());
      QM_WGSL_TRY(done());
      e->type = T.vec(4, T.f32());
      return true;
    default: break;
  }
  QM_ASSERT(false, "builtin {} has no texture typing rule", n);
}

}  // namespace

std::optional<Diagnostic> resolve(Module& module) {
  Resolver r(module);
  if (r.run()) return std::nullopt;
  QM_ASSERT(r.error(), "the resolver failed without a diagnostic");
  return std::move(*r.error());
}

}  // namespace qm_wgsl
