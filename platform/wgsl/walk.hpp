#pragma once
// Visits every expression and statement of a function body, children before nothing in
// particular: callers use it to collect facts, never to change the tree. The visitors are
// template parameters: the walks run over every node of every checked module.

#include "platform/wgsl/ast.hpp"

namespace qm_wgsl {

template <class OnExpr>
void walk_expr(const Expr* e, OnExpr&& f) {
  if (!e) return;
  f(e);
  for (const Expr* a : e->args) walk_expr(a, f);
  walk_expr(e->lhs, f);
  walk_expr(e->rhs, f);
}

template <class OnExpr, class OnStmt>
void walk_stmt(const Stmt* s, OnExpr&& fe, OnStmt&& fs) {
  if (!s) return;
  fs(s);
  for (const Stmt* c : s->stmts) walk_stmt(c, fe, fs);
  if (s->local) walk_expr(s->local->init, fe);
  walk_expr(s->lhs, fe);
  walk_expr(s->expr, fe);
  walk_stmt(s->then_block, fe, fs);
  walk_stmt(s->else_stmt, fe, fs);
  for (const SwitchClause& c : s->clauses) {
    for (const Expr* sel : c.selectors) walk_expr(sel, fe);
    walk_stmt(c.body, fe, fs);
  }
  walk_stmt(s->init, fe, fs);
  walk_stmt(s->update, fe, fs);
  walk_stmt(s->body, fe, fs);
  walk_stmt(s->continuing, fe, fs);
}

}  // namespace qm_wgsl
