#include "platform/wgsl/uniformity.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>

#include "platform/wgsl/builtins.hpp"
#include "platform/wgsl/walk.hpp"

namespace qm_wgsl {

namespace {

// The uniformity of a value or of control flow: surely non-uniform (with where that came
// from), or uniform when the parameters in `params` are.
struct U {
  bool nonuniform = false;
  Span origin{};         // the value or condition that made it non-uniform
  const char* why = "";  // a note for `origin` (a literal: values are copied often)
  uint64_t params = 0;   // bit i: depends on parameter i

  U merge(const U& o) const {
    U r = *this;
    if (!r.nonuniform && o.nonuniform) {
      r.nonuniform = true;
      r.origin = o.origin;
      r.why = o.why;
    }
    r.params |= o.params;
    return r;
  }
};

struct UniformitySummary {
  bool requires_uniform = false;
  uint64_t uniform_params = 0;  // parameters that must be uniform
  U result;                     // the return value's uniformity
  U pointer_writes;             // what the function may write through pointer parameters
};

U nonuniform_at(Span origin, const char* why) {
  U u;
  u.nonuniform = true;
  u.origin = origin;
  u.why = why;
  return u;
}

uint64_t param_bit(uint32_t index) { return index < 64 ? (uint64_t{1} << index) : 0; }

class Analyzer {
 public:
  explicit Analyzer(std::map<const Decl*, UniformitySummary>& summaries) : summaries_(summaries) {}

  UniformitySummary run(const Decl* fn) {
    fn_ = fn;
    params_.resize(fn->params.size());
    vars_.assign(fn->local_count, U{});
    lets_.assign(fn->local_count, U{});
    pointers_.assign(fn->local_count, nullptr);
    for (const Param& p : fn->params) params_[p.index] = param_uniformity(p);
    cf_ = U{};
    block(fn->body);
    return summary_;
  }
  // The first failure of the last run, if any.
  std::optional<Diagnostic>& error() { return error_; }

 private:
  U param_uniformity(const Param& p) {
    if (fn_->stage == ShaderStage::None) {
      U u;
      u.params = param_bit(p.index);
      return u;
    }
    // Entry-point inputs: only per-workgroup values are uniform.
    auto builtin_of = [&](const std::vector<Attribute>& attrs) -> std::string_view {
      for (const Attribute& a : attrs)
        if (a.name == "builtin" && !a.args.empty()) return a.args[0]->name;
      return {};
    };
    auto uniform_builtin = [](std::string_view b) {
      const BuiltinValueDef* v = find_builtin_value(b);
      return v && v->workgroup_uniform;
    };
    bool uniform = false;
    if (p.type->kind == TypeKind::Struct) {
      uniform = std::all_of(p.type->members.begin(), p.type->members.end(),
                            [&](const StructMemberInfo& m) { return uniform_builtin(m.builtin); });
    } else {
      uniform = uniform_builtin(builtin_of(p.attrs));
    }
    if (uniform) return U{};
    return nonuniform_at(p.span, "this input of the entry point may be non-uniform");
  }

  // Records the first failure. The analysis then runs on to the end of the function: it has no
  // effect but its summary, which the caller drops, so nothing later can hide the failure.
  void fail(Span span, std::string message, const U& cause) {
    if (error_) return;
    std::vector<Note> notes;
    if (cause.nonuniform)
      notes.push_back(Note{.message = cause.why, .span = cause.origin, .has_span = true});
    error_ = make_diagnostic(span, std::move(message), "", std::move(notes));
  }

  // `name` is the called function's.
  void require_uniform_flow(Span span, std::string_view name) {
    if (cf_.nonuniform)
      fail(span, fmt::format("'{}' must only be called from uniform control flow", name), cf_);
    summary_.requires_uniform = true;
    summary_.uniform_params |= cf_.params;
  }

  // `what` names the value for the diagnostic; it is only called when there is one.
  template <class What>
  void require_uniform_value(Span span, const U& u, What what) {
    if (u.nonuniform) fail(span, fmt::format("{} must be uniform", what()), u);
    summary_.uniform_params |= u.params;
  }

  // The local variable an assignment target or pointer expression refers to, if any.
  const LocalDecl* root_local(const Expr* e) {
    while (true) {
      if (e->kind == ExprKind::Index || e->kind == ExprKind::Member) {
        e = e->lhs;
      } else if (e->kind == ExprKind::Unary &&
                 (e->unary == UnaryOp::Deref || e->unary == UnaryOp::AddressOf)) {
        e = e->lhs;
      } else if (e->kind == ExprKind::Ident && e->ref == RefKind::Local) {
        if (e->local->kind == LocalKind::Let) {
          return pointers_[e->local->index];
        }
        return e->local->kind == LocalKind::Var ? e->local : nullptr;
      } else {
        return nullptr;
      }
    }
  }

  U value(const Expr* e) {
    switch (e->kind) {
      case ExprKind::Literal: return U{};
      case ExprKind::Ident:
        switch (e->ref) {
          case RefKind::Param: return params_[e->param->index];
          case RefKind::Local:
            if (e->local->kind == LocalKind::Var) return vars_[e->local->index];
            if (e->local->kind == LocalKind::Const) return U{};
            return lets_[e->local->index];
          case RefKind::Global: {
            const Decl* d = e->global;
            if (d->kind != DeclKind::Var) return U{};
            const bool mutable_memory =
                d->space == AddressSpace::Private || d->space == AddressSpace::Workgroup ||
                (d->space == AddressSpace::Storage && d->access == Access::ReadWrite);
            if (!mutable_memory) return U{};
            // The pointer itself is uniform; what it loads is not. Loads happen at use, so a
            // reference to mutable memory counts as non-uniform.
            return nonuniform_at(e->span, "this reads memory that other invocations may write");
          }
          default: return U{};
        }
      case ExprKind::Unary:
        if (e->unary == UnaryOp::AddressOf) {
          // A pointer to a variable is uniform; its loads are not when the memory is mutable.
          const Expr* base = e->lhs;
          U u;
          std::function<void(const Expr*)> indices = [&](const Expr* x) {
            if (x->kind == ExprKind::Index) {
              u = u.merge(value(x->rhs));
              indices(x->lhs);
            } else if (x->kind == ExprKind::Member) {
              indices(x->lhs);
            } else if (x->kind == ExprKind::Unary) {
              indices(x->lhs);
            } else if (x->kind == ExprKind::Ident && x->ref == RefKind::Param) {
              u = u.merge(params_[x->param->index]);
            }
          };
          indices(base);
          return u;
        }
        return value(e->lhs);
      case ExprKind::Binary: {
        const U l = value(e->lhs);
        if (e->binary == BinaryOp::LogicalAnd || e->binary == BinaryOp::LogicalOr) {
          // The right operand runs only for some invocations when the left one varies.
          const U saved = cf_;
          cf_ = cf_.merge(
              l.nonuniform
                  ? nonuniform_at(e->lhs->span,
                                  "control flow depends on this possibly non-uniform value")
                  : l);
          const U r = value(e->rhs);
          cf_ = saved;
          return l.merge(r);
        }
        return l.merge(value(e->rhs));
      }
      case ExprKind::Index: return value(e->lhs).merge(value(e->rhs));
      case ExprKind::Member: return value(e->lhs);
      case ExprKind::Call: return call(e);
    }
    return U{};
  }

  U call(const Expr* e) {
    // The arguments' uniformity, on a stack shared by nested calls (no allocation per call).
    const size_t base = arg_stack_.size();
    for (const Expr* a : e->args) {
      const U u = value(a);
      arg_stack_.push_back(u);
    }
    const U result = call_with(e, std::span<const U>(arg_stack_).subspan(base));
    arg_stack_.resize(base);
    return result;
  }

  U call_with(const Expr* e, std::span<const U> args) {
    if (e->named_type) {
      U u;
      for (const U& a : args) u = u.merge(a);
      return u;
    }
    if (e->global) {
      const UniformitySummary& s = summaries_.at(e->global);
      if (s.requires_uniform) require_uniform_flow(e->span, e->global->name);
      U result = s.result;
      result.params = 0;
      if (result.nonuniform)
        result.origin = e->span, result.why = "the function's result may be non-uniform";
      for (size_t i = 0; i < args.size(); ++i) {
        if (s.uniform_params & param_bit(static_cast<uint32_t>(i)))
          require_uniform_value(e->args[i]->span, args[i], [&] {
            return fmt::format("argument {} of '{}'", i + 1, e->global->name);
          });
        if (s.result.params & param_bit(static_cast<uint32_t>(i))) result = result.merge(args[i]);
        if (e->global->params[i].type->kind == TypeKind::Ptr) {
          if (const LocalDecl* l = root_local(e->args[i])) {
            U w = s.pointer_writes;
            w.params = 0;
            for (size_t k = 0; k < args.size(); ++k)
              if (s.pointer_writes.params & param_bit(static_cast<uint32_t>(k)))
                w = w.merge(args[k]);
            vars_[l->index] = vars_[l->index].merge(w).merge(cf_);
          }
        }
      }
      return result;
    }
    const BuiltinDef& b = builtin_def(e->builtin);
    if (b.uniform_flow) {
      require_uniform_flow(e->span, b.name);
      // Every invocation loads the same value, given the same pointer.
      if (b.id == Builtin::WorkgroupUniformLoad) {
        require_uniform_value(e->args[0]->span, args[0],
                              [] { return "the pointer of 'workgroupUniformLoad'"; });
        return U{};
      }
    }
    U u;
    for (const U& a : args) u = u.merge(a);
    if (b.family == BuiltinFamily::Atomic)
      u = u.merge(nonuniform_at(e->span, "atomic results may be non-uniform"));
    return u;
  }

  // The function's variables by their index.
  using Vars = std::vector<U>;

  // `into` merged with `other`, in place (`into` names the origins it already has).
  static void merge_into(Vars& into, const Vars& other) {
    for (size_t k = 0; k < other.size(); ++k) into[k] = into[k].merge(other[k]);
  }
  static bool same(const Vars& a, const Vars& b) {
    for (size_t k = 0; k < a.size(); ++k)
      if (a[k].nonuniform != b[k].nonuniform || a[k].params != b[k].params) return false;
    return true;
  }

  // Control flow that depends on `c` from here on.
  static U condition(const U& c, Span span) {
    U u = c;
    if (u.nonuniform) {
      u.origin = span;
      u.why = "control flow depends on this possibly non-uniform value";
    }
    return u;
  }

  // Whether `s` may leave the enclosing function (return) or loop (break, continue) early.
  static bool may_exit(const Stmt* s, bool loop_exits) {
    bool found = false;
    walk_stmt(
        s, [](const Expr*) {},
        [&](const Stmt* x) {
          if (x->kind == StmtKind::Return) found = true;
          if (loop_exits && (x->kind == StmtKind::Break || x->kind == StmtKind::Continue ||
                             x->kind == StmtKind::BreakIf))
            found = true;
        });
    return found;
  }

  void block(const Stmt* b) {
    for (const Stmt* s : b->stmts) stmt(s);
  }

  void branch(const U& c, Span cond_span, std::span<const Stmt* const> arms, bool has_else,
              bool in_switch) {
    const U saved = cf_;
    const U inner = cf_.merge(condition(c, cond_span));
    Vars before = vars_, after;
    bool first = true;
    bool exits = false;
    bool returns = false;
    for (const Stmt* arm : arms) {
      vars_ = before;
      cf_ = inner;
      stmt(arm);
      if (first)
        after = vars_;
      else
        merge_into(after, vars_);
      first = false;
      exits |= may_exit(arm, loop_depth_ > 0 && !in_switch);
      returns |= may_exit(arm, false);
    }
    if (!has_else) {
      if (first)
        after = before;
      else
        merge_into(after, before);
    }
    vars_ = std::move(after);
    cf_ = saved;
    // Invocations that left early make the rest of the loop body (break, continue) or of the
    // function (return) non-uniform. Loops reconverge when they end; functions do not.
    if (exits) cf_ = cf_.merge(condition(c, cond_span));
    if (returns) return_taint_ = return_taint_.merge(condition(c, cond_span));
  }

  void loop(const Stmt* s) {
    const U saved = cf_;
    const U saved_taint = loop_cf_taint_;
    loop_cf_taint_ = U{};
    ++loop_depth_;
    Vars start;
    for (int i = 0; i < 64; ++i) {
      start = vars_;
      cf_ = saved.merge(loop_cf_taint_);
      if (s->kind == StmtKind::For && s->expr)
        cf_ = cf_.merge(condition(value(s->expr), s->expr->span));
      if (s->kind == StmtKind::While) cf_ = cf_.merge(condition(value(s->expr), s->expr->span));
      const U body_cf = cf_;
      block(s->body);
      if (s->continuing) {
        cf_ = cf_.merge(body_cf);
        for (const Stmt* c : s->continuing->stmts) {
          if (c->kind == StmtKind::BreakIf) {
            cf_ = cf_.merge(condition(value(c->expr), c->expr->span));
            loop_cf_taint_ = loop_cf_taint_.merge(cf_);
          } else {
            stmt(c);
          }
        }
      }
      if (s->update) stmt(s->update);
      if (body_cf.nonuniform || body_cf.params) loop_cf_taint_ = loop_cf_taint_.merge(body_cf);
      for (size_t k = 0; k < vars_.size(); ++k) vars_[k] = start[k].merge(vars_[k]);
      if (same(start, vars_) && i > 0) break;
    }
    --loop_depth_;
    cf_ = saved.merge(return_taint_);
    loop_cf_taint_ = saved_taint;
  }

  void assign_to(const Expr* target, const U& v, bool whole) {
    if (const LocalDecl* l = root_local(target)) {
      U u = v.merge(cf_);
      // Indices into the target choose what is written.
      const Expr* x = target;
      while (x->kind == ExprKind::Index || x->kind == ExprKind::Member ||
             x->kind == ExprKind::Unary) {
        if (x->kind == ExprKind::Index) u = u.merge(value(x->rhs));
        x = x->lhs;
      }
      vars_[l->index] = whole && target->kind == ExprKind::Ident ? u : vars_[l->index].merge(u);
    } else if (target_is_pointer_param(target)) {
      summary_.pointer_writes = summary_.pointer_writes.merge(v.merge(cf_));
    }
  }

  bool target_is_pointer_param(const Expr* e) {
    while (e->kind == ExprKind::Index || e->kind == ExprKind::Member || e->kind == ExprKind::Unary)
      e = e->lhs;
    return e->kind == ExprKind::Ident && e->ref == RefKind::Param;
  }

  void stmt(const Stmt* s) {
    switch (s->kind) {
      case StmtKind::Block: block(s); return;
      case StmtKind::Local: {
        const LocalDecl* l = s->local;
        U v = l->init ? value(l->init) : U{};
        if (l->kind == LocalKind::Var)
          vars_[l->index] = v.merge(cf_);
        else if (l->kind == LocalKind::Let) {
          lets_[l->index] = v;
          if (l->type->kind == TypeKind::Ptr && l->init)
            if (const LocalDecl* root = root_local(l->init)) pointers_[l->index] = root;
        }
        return;
      }
      case StmtKind::Assign: {
        const U v = value(s->expr);
        assign_to(s->lhs, s->compound ? v.merge(value(s->lhs)) : v, !s->compound);
        return;
      }
      case StmtKind::Increment:
      case StmtKind::Decrement: assign_to(s->lhs, value(s->lhs), false); return;
      case StmtKind::Phony:
      case StmtKind::Call: value(s->expr); return;
      case StmtKind::If: {
        const U c = value(s->expr);
        const Stmt* const arms[] = {s->then_block, s->else_stmt};
        branch(c, s->expr->span, std::span(arms, s->else_stmt ? 2 : 1), s->else_stmt != nullptr,
               false);
        return;
      }
      case StmtKind::Switch: {
        const U c = value(s->expr);
        std::vector<const Stmt*> arms;
        for (const SwitchClause& cl : s->clauses) arms.push_back(cl.body);
        breakable_.push_back(false);
        branch(c, s->expr->span, arms, true, true);
        breakable_.pop_back();
        return;
      }
      case StmtKind::Loop:
      case StmtKind::For:
      case StmtKind::While: {
        if (s->init) stmt(s->init);
        breakable_.push_back(true);
        loop(s);
        breakable_.pop_back();
        return;
      }
      case StmtKind::Return:
        if (s->expr) summary_.result = summary_.result.merge(value(s->expr)).merge(cf_);
        return;
      case StmtKind::Break:
        if (!breakable_.empty() && !breakable_.back())
          return;  // leaves a switch: flow rejoins after it
        loop_cf_taint_ = loop_cf_taint_.merge(cf_);
        return;
      case StmtKind::Continue: loop_cf_taint_ = loop_cf_taint_.merge(cf_); return;
      default: return;
    }
  }

  std::map<const Decl*, UniformitySummary>& summaries_;
  const Decl* fn_ = nullptr;
  // Indexed by parameter and local index.
  std::vector<U> params_;
  Vars vars_;
  std::vector<U> lets_;
  std::vector<const LocalDecl*> pointers_;
  U cf_;
  U loop_cf_taint_;  // inside the current loop: invocations that left on a non-uniform path
  U return_taint_;   // invocations that returned on a non-uniform path
  int loop_depth_ = 0;
  std::vector<bool> breakable_;  // innermost last: true for a loop, false for a switch
  UniformitySummary summary_;
  std::vector<U> arg_stack_;
  std::optional<Diagnostic> error_;
};

void order_functions(const Decl* fn, std::set<const Decl*>& seen, std::vector<const Decl*>& out) {
  if (!seen.insert(fn).second) return;
  walk_stmt(
      fn->body,
      [&](const Expr* e) {
        if (e->kind == ExprKind::Call && e->global && e->global->kind == DeclKind::Function)
          order_functions(e->global, seen, out);
      },
      [](const Stmt*) {});
  out.push_back(fn);
}

}  // namespace

std::optional<Diagnostic> analyze_uniformity(const Module& m) {
  std::set<const Decl*> seen;
  std::vector<const Decl*> order;
  for (const Decl* d : m.decls)
    if (d->kind == DeclKind::Function) order_functions(d, seen, order);
  std::map<const Decl*, UniformitySummary> summaries;
  for (const Decl* fn : order) {
    Analyzer a(summaries);
    const UniformitySummary s = a.run(fn);
    if (a.error()) return std::move(*a.error());
    summaries[fn] = s;
  }
  return std::nullopt;
}

}  // namespace qm_wgsl
