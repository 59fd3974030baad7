// Alias analysis of pointer arguments (WGSL "Alias Analysis"): a call may not pass two
// pointers into one variable when the callee writes through either, nor a pointer into a
// module-scope variable that the callee also reaches by name where one of the two accesses
// writes. The translation relies on it: GLSL copies `inout` arguments in and out.
//
// Each function gets a summary of what it reads and writes through its pointer parameters and
// of the module-scope variables it reads and writes by name, its callees' included; summaries
// are made on demand, callees first (WGSL has no recursion).

#include <fmt/format.h>
#include <map>
#include <vector>

#include "platform/wgsl/builtins.hpp"
#include "platform/wgsl/validate.hpp"

namespace qm_wgsl {

namespace {

struct AccessRecord {
  bool read = false;
  bool written = false;
  // Where the variable is first read and first written, and in which function.
  Span read_at{}, written_at{};
  const Decl* read_in = nullptr;
  const Decl* written_in = nullptr;

  void merge(const AccessRecord& o) {
    if (o.read && !read) {
      read = true;
      read_at = o.read_at;
      read_in = o.read_in;
    }
    if (o.written && !written) {
      written = true;
      written_at = o.written_at;
      written_in = o.written_in;
    }
  }
};

struct AliasSummary {
  std::vector<AccessRecord> params;  // one per parameter
  std::vector<std::pair<const Decl*, AccessRecord>> globals;
  AccessRecord& global(const Decl* d) {
    for (auto& [g, a] : globals)
      if (g == d) return a;
    globals.push_back({d, {}});
    return globals.back().second;
  }
  const AccessRecord* find_global(const Decl* d) const {
    for (const auto& [g, a] : globals)
      if (g == d) return &a;
    return nullptr;
  }
};

// The variable a memory view or pointer starts from: a module-scope variable, a local
// variable, or a pointer parameter of the function.
struct Root {
  const Decl* global = nullptr;
  const LocalDecl* local = nullptr;
  const Param* param = nullptr;
  bool operator==(const Root&) const = default;
  explicit operator bool() const { return global || local || param; }
  std::string_view name() const {
    return global ? global->name : local ? local->name : param ? param->name : "";
  }
};

Root root_of(const Expr* e) {
  while (true) {
    switch (e->kind) {
      case ExprKind::Index:
      case ExprKind::Member: e = e->lhs; continue;
      case ExprKind::Unary:
        if (e->unary != UnaryOp::AddressOf && e->unary != UnaryOp::Deref) return {};
        e = e->lhs;
        continue;
      case ExprKind::Ident:
        if (e->ref == RefKind::Global && e->global->kind == DeclKind::Var)
          return {.global = e->global};
        if (e->ref == RefKind::Param && e->param->type->kind == TypeKind::Ptr)
          return {.param = e->param};
        if (e->ref == RefKind::Local) {
          if (e->local->kind == LocalKind::Var) return {.local = e->local};
          if (e->local->kind == LocalKind::Let && e->local->type->kind == TypeKind::Ptr &&
              e->local->init) {
            e = e->local->init;
            continue;
          }
        }
        return {};
      default: return {};
    }
  }
}

class Analysis {
 public:
  explicit Analysis(const Module& m) : m_(m) {}
  std::optional<Diagnostic> run();

 private:
  const AliasSummary& summary(const Decl* f);
  // The walk of one function body; `check` also checks its calls.
  void walk(const Decl* f, AliasSummary& out, bool check);
  void value(const Expr* e);
  void reference(const Expr* e);  // the indices of a memory view, which are values
  void access(const Expr* e, bool read, bool write);
  void call(const Expr* e);
  void stmt(const Stmt* s);
  void record(const Root& r, const AccessRecord& a);
  void fail(Span span, std::string message, std::vector<Note> notes) {
    if (!error_) error_ = make_diagnostic(span, std::move(message), "", std::move(notes));
  }

  const Module& m_;
  std::map<const Decl*, AliasSummary> summaries_;
  // The function being walked.
  const Decl* fn_ = nullptr;
  AliasSummary* out_ = nullptr;
  bool check_ = false;
  std::optional<Diagnostic> error_;
};

void Analysis::record(const Root& r, const AccessRecord& a) {
  if (r.param)
    out_->params[r.param->index].merge(a);
  else if (r.global)
    out_->global(r.global).merge(a);
}

void Analysis::access(const Expr* e, bool read, bool write) {
  AccessRecord a;
  if (read) a = {.read = true, .read_at = e->span, .read_in = fn_};
  if (write) {
    a.written = true;
    a.written_at = e->span;
    a.written_in = fn_;
  }
  record(root_of(e), a);
  reference(e);
}

void Analysis::reference(const Expr* e) {
  while (true) {
    switch (e->kind) {
      case ExprKind::Index:
        value(e->rhs);
        e = e->lhs;
        continue;
      case ExprKind::Member: e = e->lhs; continue;
      case ExprKind::Unary:
        if (e->unary == UnaryOp::AddressOf || e->unary == UnaryOp::Deref) {
          e = e->lhs;
          continue;
        }
        return value(e);
      case ExprKind::Ident: return;
      default: return value(e);
    }
  }
}

void Analysis::value(const Expr* e) {
  if (e->is_ref) return access(e, true, false);
  switch (e->kind) {
    case ExprKind::Literal:
    case ExprKind::Ident: return;
    case ExprKind::Unary:
      if (e->unary == UnaryOp::AddressOf) return reference(e->lhs);
      return value(e->lhs);
    case ExprKind::Binary: value(e->lhs); return value(e->rhs);
    case ExprKind::Index: value(e->lhs); return value(e->rhs);
    case ExprKind::Member: return value(e->lhs);
    case ExprKind::Call: return call(e);
  }
}

void Analysis::call(const Expr* e) {
  if (e->builtin != Builtin::None) {
    const BuiltinDef& b = builtin_def(e->builtin);
    for (size_t i = 0; i < e->args.size(); ++i) {
      const Expr* a = e->args[i];
      if (i > 0 || a->type->kind != TypeKind::Ptr) {
        value(a);
        continue;
      }
      switch (b.rule) {
        case BuiltinRule::ArrayLength: reference(a); break;
        case BuiltinRule::AtomicLoad:
        case BuiltinRule::UniformLoad: access(a, true, false); break;
        case BuiltinRule::AtomicStore: access(a, false, true); break;
        default: access(a, true, true); break;  // read-modify-write atomics
      }
    }
    return;
  }
  const Decl* callee = e->global;
  if (!callee || callee->kind != DeclKind::Function) {
    for (const Expr* a : e->args) value(a);
    return;
  }
  // Summaries are made with the walk state of their own function.
  const Decl* saved_fn = fn_;
  AliasSummary* saved_out = out_;
  const bool saved_check = check_;
  const AliasSummary& s = summary(callee);
  fn_ = saved_fn;
  out_ = saved_out;
  check_ = saved_check;

  std::vector<Root> roots(e->args.size());
  for (size_t i = 0; i < e->args.size(); ++i) {
    const Expr* a = e->args[i];
    if (a->type->kind != TypeKind::Ptr) {
      value(a);
      continue;
    }
    roots[i] = root_of(a);
    reference(a);
    // What the callee does through the parameter, it does to the argument's variable.
    AccessRecord through = s.params[i];
    through.read_at = through.written_at = a->span;
    through.read_in = through.written_in = fn_;
    record(roots[i], through);
  }
  for (const auto& [g, a] : s.globals) out_->global(g).merge(a);
  if (!check_) return;

  for (size_t j = 0; j < roots.size(); ++j) {
    if (!roots[j]) continue;
    const AccessRecord& pj = s.params[j];
    for (size_t i = 0; i < j; ++i) {
      if (!(roots[i] == roots[j]) || !(pj.written || s.params[i].written)) continue;
      return fail(e->args[j]->span,
                  fmt::format("pointer arguments {} and {} of '{}' both point into '{}', and '{}' "
                              "writes through one of them",
                              i + 1, j + 1, callee->name, roots[j].name(), callee->name),
                  {note_at(e->args[i]->span,
                           fmt::format("argument {} points into the same variable here", i + 1))});
    }
    if (!roots[j].global || !(pj.read || pj.written)) continue;
    const AccessRecord* by_name = s.find_global(roots[j].global);
    if (!by_name) continue;
    const bool clash_write = by_name->written;
    if (!clash_write && !(pj.written && by_name->read)) continue;
    const Span at = clash_write ? by_name->written_at : by_name->read_at;
    const Decl* in = clash_write ? by_name->written_in : by_name->read_in;
    return fail(e->args[j]->span,
                fmt::format("pointer argument {} of '{}' points into '{}', which the call also {} "
                            "by name",
                            j + 1, callee->name, roots[j].name(), clash_write ? "writes" : "reads"),
                {note_at(at, fmt::format("'{}' {} '{}' here", in->name,
                                         clash_write ? "writes" : "reads", roots[j].name()))});
  }
}

void Analysis::stmt(const Stmt* s) {
  if (!s || error_) return;
  switch (s->kind) {
    case StmtKind::Assign:
      access(s->lhs, s->compound.has_value(), true);
      value(s->expr);
      return;
    case StmtKind::Increment:
    case StmtKind::Decrement: access(s->lhs, true, true); return;
    case StmtKind::Local:
      if (s->local->init && s->local->kind != LocalKind::Const) value(s->local->init);
      return;
    case StmtKind::ConstAssert: return;
    default: break;
  }
  for (const Stmt* c : s->stmts) stmt(c);
  if (s->expr) value(s->expr);  // a condition, selector, returned value or called function
  stmt(s->then_block);
  stmt(s->else_stmt);
  for (const SwitchClause& c : s->clauses) stmt(c.body);
  stmt(s->init);
  stmt(s->update);
  stmt(s->body);
  stmt(s->continuing);
}

void Analysis::walk(const Decl* f, AliasSummary& out, bool check) {
  fn_ = f;
  out_ = &out;
  check_ = check;
  stmt(f->body);
}

const AliasSummary& Analysis::summary(const Decl* f) {
  if (auto it = summaries_.find(f); it != summaries_.end()) return it->second;
  AliasSummary s;
  s.params.resize(f->params.size());
  walk(f, s, false);
  return summaries_.emplace(f, std::move(s)).first->second;
}

// Calls with pointer arguments are checked; functions that make none need no walk.
std::optional<Diagnostic> Analysis::run() {
  for (const Decl* d : m_.decls) {
    if (d->kind != DeclKind::Function || !d->passes_pointers) continue;
    AliasSummary scratch;
    scratch.params.resize(d->params.size());
    walk(d, scratch, true);
    if (error_) return error_;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Diagnostic> check_aliasing(const Module& module) { return Analysis(module).run(); }

}  // namespace qm_wgsl
