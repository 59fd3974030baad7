// Recursive-descent parser. Each parse function is named after the grammar rule it reads,
// with the rule above it; `expect_*` rules must match, `maybe_*` rules return null when the
// next tokens do not start them.
//
// Sections: token helpers; expressions; attributes; statements; module-scope declarations.

#include "platform/wgsl/parser.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include "base/assert.hpp"
#include "platform/wgsl/failed.hpp"
#include "platform/wgsl/lexer.hpp"

namespace qm_wgsl {

// The spelling is indexed by the enumerator's value, so the array must list spellings in
// BinaryOp's declaration order.
std::string_view spelling(BinaryOp op) {
  static constexpr std::array<std::string_view, 18> names = {"+",  "-",  "*",  "/",  "%",  "&",
                                                             "|",  "^",  "<<", ">>", "&&", "||",
                                                             "==", "!=", "<",  "<=", ">",  ">="};
  return names[static_cast<size_t>(op)];
}

namespace {

// Names that take a template list in expressions and types.
bool takes_templates(std::string_view s) {
  // Only these spellings read a following '<' as a template list. After any other name '<' is
  // less-than, so "a < b" compares. The set is built on first use.
  static const std::unordered_set<std::string_view> names = {"vec2",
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
                                                             "ptr",
                                                             "atomic",
                                                             "bitcast",
                                                             "binding_array",
                                                             "texture_1d",
                                                             "texture_2d",
                                                             "texture_2d_array",
                                                             "texture_3d",
                                                             "texture_cube",
                                                             "texture_cube_array",
                                                             "texture_multisampled_2d",
                                                             "texture_storage_1d",
                                                             "texture_storage_2d",
                                                             "texture_storage_2d_array",
                                                             "texture_storage_3d",
                                                             "texture_cube",
                                                             "texture_3d"};
  return names.contains(s);
}

// Reads the token vector from front to back with one token of lookahead, and two for "break if".
// It appends expressions, statements, locals and declarations to the Module it was given. Every
// rule reports failure through fail, which keeps the first diagnostic, so a parse stops at its
// first error and error() returns it.
class Parser {
 public:
  // The parser owns its tokens, because expect rewrites a '>>' or '>=' token in place when it
  // closes a template list.
  Parser(std::string_view source, std::vector<Token> tokens, Module& m)
      : src_(source), toks_(std::move(tokens)), m_(m) {}

  // Returns false at the first error, with error() set.
  bool parse_module();
  // The diagnostic of a failed parse.
  std::optional<Diagnostic>& error() { return error_; }

 private:
  // ---- token helpers ------------------------------------------------------------------
  const Token& peek(size_t k = 0) const {
    // Clamps to the last token, the End that lex appends, so looking past the end keeps returning
    // End.
    const size_t at = std::min(pos_ + k, toks_.size() - 1);
    return toks_[at];
  }
  // The parser asks these several times a token: the first byte settles most answers
  // without a call to compare the rest.
  static bool spelled(const Token& t, std::string_view s) {
    // `t.text[0]` is read only when the lengths match. No caller passes an empty `s`, so a
    // matching text is never empty.
    return t.text.size() == s.size() && t.text[0] == s[0] && t.text == s;
  }
  bool at_punct(std::string_view p, size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == Tok::Punct && spelled(t, p);
  }
  // Whether a binary operator may start here: every one begins with one of these characters.
  bool at_operator() const {
    // A false answer lets expect_expression return a single operand without trying the binary
    // rules. '~' is absent because it is only a prefix operator.
    const Token& t = peek();
    if (t.kind != Tok::Punct) return false;
    switch (t.text[0]) {
      case '&':
      case '|':
      case '^':
      case '<':
      case '>':
      case '=':
      case '!':
      case '+':
      case '-':
      case '*':
      case '/':
      case '%': return true;
      default: return false;
    }
  }
  // Keywords are Ident tokens too, so at_word matches them by spelling.
  bool at_word(std::string_view w, size_t k = 0) const {
    const Token& t = peek(k);
    return t.kind == Tok::Ident && spelled(t, w);
  }
  // Returns the current token by value and advances. It never moves past End, so repeated calls at
  // the end keep giving End.
  Token next() {
    Token t = peek();
    if (pos_ < toks_.size() - 1) ++pos_;
    return t;
  }
  bool accept(std::string_view p) {
    if (at_punct(p)) {
      next();
      return true;
    }
    return false;
  }
  // Records the parse's diagnostic; every rule on the way out returns it as failed.
  Failed fail(Span span, std::string message, std::string label = {}) {
    // Only the first call records. The rules that fail in turn on the way out keep that innermost
    // message.
    if (!error_) error_ = make_diagnostic(span, std::move(message), std::move(label));
    return {};
  }
  std::string describe(const Token& t) const {
    if (t.kind == Tok::End) return "the end of the text";
    return fmt::format("'{}'", t.text);
  }
  std::optional<Token> expect(std::string_view p, std::string_view what = {}) {
    // A '>>' or '>=' closing a template list splits into '>' and the rest.
    if (p == ">" && peek().kind == Tok::Punct &&
        (peek().text == ">>" || peek().text == ">=" || peek().text == ">>=")) {
      // Example "array<vec2<f32>>": the inner list's expect(">") returns a token for the first '>'
      // and rewrites the current token into the remaining '>', without advancing, so the outer
      // list's expect(">") consumes it. ">=" leaves "=", and ">>=" leaves ">=".
      Token& t = toks_[pos_];
      Token first = t;
      first.text = t.text.substr(0, 1);
      first.span.end = first.span.begin + 1;
      t.text = t.text.substr(1);
      t.span.begin += 1;
      return first;
    }
    // e.g. "expected ')' to close the argument list, found the end of the text".
    if (!at_punct(p))
      return fail(peek().span, fmt::format("expected '{}'{}{}, found {}", p,
                                           what.empty() ? "" : " ", what, describe(peek())));
    return next();
  }
  // Keywords (including true and false) and reserved words are refused as names, each with its own
  // message.
  std::optional<Token> expect_ident(std::string_view what) {
    const Token& t = peek();
    if (t.kind != Tok::Ident)
      return fail(t.span, fmt::format("expected {}, found {}", what, describe(t)));
    if (t.word == Word::Keyword)
      return fail(t.span, fmt::format("expected {}, found keyword '{}'", what, t.text));
    if (t.word == Word::Reserved)
      return fail(t.span, fmt::format("'{}' is a reserved word", t.text));
    return next();
  }
  // depth_ counts nested expressions, blocks and statements together. Past kMaxNesting the parse
  // fails instead of recursing further. On the success path each enter is paired with a leave.
  bool enter(Span span) {
    if (++depth_ > kMaxNesting) return fail(span, "the text nests too deeply");
    return true;
  }
  void leave() { --depth_; }
  // Spans from `begin` to the end of the last consumed token. The max keeps the span from
  // inverting when nothing has been consumed since `begin`.
  Span from(uint32_t begin) const {
    const uint32_t end = pos_ > 0 ? toks_[pos_ - 1].span.end : begin;
    return {begin, std::max(begin, end)};
  }
  // Appends the node to the module's expression store and returns its address, with only the kind
  // and span set.
  Expr* new_expr(ExprKind k, Span span) {
    Expr& e = m_.exprs.emplace_back();
    e.kind = k;
    e.span = span;
    return &e;
  }
  Stmt* new_stmt(StmtKind k, Span span) {
    Stmt& s = m_.stmts.emplace_back();
    s.kind = k;
    s.span = span;
    return &s;
  }

  // ---- expressions ----------------------------------------------------------------------
  Expr* expect_expression();
  Expr* expect_unary();
  Expr* expect_primary();
  Expr* expect_ident_expr();
  bool expect_template_list(Expr* e);
  Expr* expect_relational_rest(Expr* lhs);
  Expr* expect_shift_rest(Expr* lhs);
  Expr* expect_additive_rest(Expr* lhs);
  Expr* expect_multiplicative_rest(Expr* lhs);
  // A binary node of two operands, or failed when the right one failed.
  Expr* binary(BinaryOp op, Expr* l, Expr* r) {
    // A null `r` means the right operand failed and its diagnostic is already recorded, so no node
    // is made.
    if (!r) return nullptr;
    Expr* e = new_expr(ExprKind::Binary, {l->span.begin, r->span.end});
    e->binary = op;
    e->lhs = l;
    e->rhs = r;
    return deepen(e, {l, r});
  }
  // Sets the node's height from its children's, and caps it.
  Expr* deepen(Expr* e, std::initializer_list<const Expr*> children) {
    // The depth is one more than the deepest of the given children, args and templates. Operands
    // of depth 3 and 1 give a binary node of depth 4.
    int d = 0;
    for (const Expr* c : children)
      if (c) d = std::max<int>(d, c->depth);
    for (const Expr* c : e->args) d = std::max<int>(d, c->depth);
    for (const Expr* c : e->templates) d = std::max<int>(d, c->depth);
    // The cap is checked before storing, so depth is written only when it is within the cap.
    if (d + 1 > kMaxExpressionDepth) return fail(e->span, "the expression nests too deeply");
    e->depth = static_cast<uint16_t>(d + 1);
    return e;
  }
  std::optional<ExprList> expect_arguments();

  // ---- attributes, statements, declarations -----------------------------------------------
  std::optional<std::vector<Attribute>> maybe_attributes();
  Stmt* expect_compound();
  // `&empty_` for the empty statement ';'.
  Stmt* expect_statement();
  Stmt* maybe_simple_statement();
  LocalDecl* expect_local(LocalKind kind, uint32_t begin);
  template <class D>
  bool expect_name_type_value(D& d);
  Stmt* expect_if();
  Stmt* expect_switch();
  Stmt* expect_loop();
  Stmt* expect_for();
  bool expect_global_decl();
  bool expect_function(std::vector<Attribute> attrs, uint32_t begin);
  bool expect_struct(uint32_t begin);

  std::string_view src_;
  // Ends with the End token. expect may split a '>>' or '>=' token in place.
  std::vector<Token> toks_;
  Module& m_;
  // Index of the current token, never past the End token.
  size_t pos_ = 0;
  int depth_ = 0;
  // Parentheses, index brackets and argument lists save it, set it to 0 so that '>' compares
  // inside them, and restore it afterwards.
  int template_depth_ = 0;  // > 0 while reading a template list: '>' closes it
  // expect_loop sets it just before reading the continuing block. expect_compound clears it on
  // entry, so only that block's top level accepts "break if".
  bool in_continuing_ = false;
  // expect_function resets it and stores the final count as local_count. expect_local numbers each
  // local with it.
  uint32_t locals_ = 0;         // locals declared so far in the function being read
  // A stack shared by all argument lists. Each list reads from its own base index and trims back
  // to it.
  std::vector<Expr*> pending_;  // arguments read so far, of every list being read
  std::optional<Diagnostic> error_;
  // Callers compare against its address and drop it rather than store it.
  Stmt empty_;  // what expect_statement gives for ';', which makes no node
};

// expression:
//   relational_expression | short_circuit_or_expression '||' relational_expression
//   | short_circuit_and_expression '&&' relational_expression | bitwise_expression
Expr* Parser::expect_expression() {
  // Every parenthesis, argument, index and template argument comes back here, so this enter bounds
  // expression recursion.
  QM_WGSL_TRY(enter(peek().span));
  Expr* lhs = expect_unary();
  QM_WGSL_TRY(lhs);
  // Most expressions end at an operand (arguments, indices, right-hand sides): with no
  // operator next, none of the rules below can continue it.
  if (!at_operator()) {
    leave();
    return lhs;
  }
  Expr* result = nullptr;
  // A bitwise chain repeats one operator over unary operands: "a | b | c" gives ((a | b) | c).
  static constexpr std::array<std::pair<std::string_view, BinaryOp>, 3> bitwise = {
      {{"&", BinaryOp::And}, {"|", BinaryOp::Or}, {"^", BinaryOp::Xor}}};
  for (auto [p, op] : bitwise) {
    if (at_punct(p)) {
      // bitwise_expression: unary_expression ('&' unary_expression)+, one operator only
      result = lhs;
      while (accept(p)) {
        result = binary(op, result, expect_unary());
        QM_WGSL_TRY(result);
      }
      break;
    }
  }
  // Otherwise lhs begins a relational expression, which a chain of one logical operator may
  // extend. "a < b && c < d" reads a < b, then each '&&' operand takes its own relational rest,
  // giving (a < b) && (c < d).
  if (!result) {
    result = expect_relational_rest(lhs);
    QM_WGSL_TRY(result);
    if (at_punct("||") || at_punct("&&")) {
      const std::string_view p = peek().text;
      const BinaryOp op = p == "||" ? BinaryOp::LogicalOr : BinaryOp::LogicalAnd;
      while (accept(p)) {
        Expr* operand = expect_unary();
        QM_WGSL_TRY(operand);
        result = binary(op, result, expect_relational_rest(operand));
        QM_WGSL_TRY(result);
      }
    }
  }
  // Any of these operators left after a complete expression means two kinds were mixed, e.g. "a &&
  // b || c", "a & b | c" or "a << b << c". Inside a template list '>>' is let through, because it
  // closes two lists.
  for (std::string_view p : {"&", "|", "^", "&&", "||", "<<", ">>"}) {
    if (at_punct(p) && !(template_depth_ > 0 && p == ">>"))
      return fail(peek().span,
                  fmt::format("mixing '{}' with other operators needs parentheses", p));
  }
  leave();
  return result;
}

// relational_expression: shift_expression (('<' | '>' | '<=' | '>=' | '==' | '!=')
// shift_expression)?
Expr* Parser::expect_relational_rest(Expr* lhs) {
  // lhs is the first unary operand, already read. The shift or additive rest is built on top of
  // it.
  Expr* l = expect_shift_rest(lhs);
  QM_WGSL_TRY(l);
  static constexpr std::array<std::pair<std::string_view, BinaryOp>, 6> ops = {
      {{"<", BinaryOp::Lt},
       {">", BinaryOp::Gt},
       {"<=", BinaryOp::Le},
       {">=", BinaryOp::Ge},
       {"==", BinaryOp::Eq},
       {"!=", BinaryOp::Ne}}};
  for (auto [p, op] : ops) {
    // Inside a template list '>' and '>=' close the list rather than compare, so "array<f32, 4>"
    // stops at '>'.
    if (template_depth_ > 0 && (p == ">" || p == ">=")) continue;
    if (accept(p)) {
      Expr* operand = expect_unary();
      QM_WGSL_TRY(operand);
      Expr* r = expect_shift_rest(operand);
      QM_WGSL_TRY(r);
      // A second comparison right after the first is refused, so "a < b < c" fails. Inside a
      // template list a following '>' is left to close the list.
      for (auto [q, unused] : ops) {
        (void)unused;
        if (at_punct(q) && !(template_depth_ > 0 && (q == ">" || q == ">=")))
          return fail(peek().span, "comparisons do not chain: add parentheses");
      }
      return binary(op, l, r);
    }
  }
  return l;
}

// shift_expression: additive_expression | unary_expression ('<<' | '>>') unary_expression
Expr* Parser::expect_shift_rest(Expr* lhs) {
  // Both operands are unary and the shift does not repeat. A second '<<' is left for the mixing
  // check in expect_expression. Inside a template list '>>' is never read as a shift.
  if (at_punct("<<") || (at_punct(">>") && template_depth_ == 0)) {
    const BinaryOp op = next().text == "<<" ? BinaryOp::Shl : BinaryOp::Shr;
    return binary(op, lhs, expect_unary());
  }
  return expect_additive_rest(lhs);
}

// additive_expression: multiplicative_expression (('+' | '-') multiplicative_expression)*
Expr* Parser::expect_additive_rest(Expr* lhs) {
  // Left-associative: "a - b * c - d" reads as ((a - (b * c)) - d), because each right operand
  // first takes its multiplicative rest.
  Expr* l = expect_multiplicative_rest(lhs);
  QM_WGSL_TRY(l);
  while (at_punct("+") || at_punct("-")) {
    const BinaryOp op = next().text == "+" ? BinaryOp::Add : BinaryOp::Sub;
    Expr* operand = expect_unary();
    QM_WGSL_TRY(operand);
    l = binary(op, l, expect_multiplicative_rest(operand));
    QM_WGSL_TRY(l);
  }
  return l;
}

// multiplicative_expression: unary_expression (('*' | '/' | '%') unary_expression)*
Expr* Parser::expect_multiplicative_rest(Expr* lhs) {
  // Left-associative over unary operands: "a / b * c" is ((a / b) * c).
  Expr* l = lhs;
  while (at_punct("*") || at_punct("/") || at_punct("%")) {
    const std::string_view p = next().text;
    const BinaryOp op = p == "*" ? BinaryOp::Mul : p == "/" ? BinaryOp::Div : BinaryOp::Mod;
    l = binary(op, l, expect_unary());
    QM_WGSL_TRY(l);
  }
  return l;
}

// unary_expression: singular_expression | ('-' | '!' | '~' | '*' | '&') unary_expression
Expr* Parser::expect_unary() {
  // Prefix operators recurse, so "- - x" nests two Neg nodes, and each level takes one nesting
  // level.
  const Token t = peek();
  if (t.kind == Tok::Punct) {
    UnaryOp op;
    bool is_unary = true;
    if (t.text == "-")
      op = UnaryOp::Neg;
    else if (t.text == "!")
      op = UnaryOp::Not;
    else if (t.text == "~")
      op = UnaryOp::BitNot;
    else if (t.text == "*")
      op = UnaryOp::Deref;
    else if (t.text == "&")
      op = UnaryOp::AddressOf;
    else if (t.text == "&&") {
      // '&&x' is '&(&x)'.
      next();
      // One nesting level covers both nodes.
      QM_WGSL_TRY(enter(t.span));
      Expr* inner = new_expr(ExprKind::Unary, {});
      inner->unary = UnaryOp::AddressOf;
      inner->lhs = expect_unary();
      QM_WGSL_TRY(inner->lhs);
      inner->span = {t.span.begin + 1, inner->lhs->span.end};
      Expr* outer = new_expr(ExprKind::Unary, {t.span.begin, inner->span.end});
      outer->unary = UnaryOp::AddressOf;
      outer->lhs = deepen(inner, {inner->lhs});
      QM_WGSL_TRY(outer->lhs);
      leave();
      return deepen(outer, {inner});
    } else
      is_unary = false;
    if (is_unary) {
      next();
      QM_WGSL_TRY(enter(t.span));
      Expr* operand = expect_unary();
      QM_WGSL_TRY(operand);
      Expr* e = new_expr(ExprKind::Unary, {t.span.begin, operand->span.end});
      e->unary = op;
      e->lhs = operand;
      leave();
      return deepen(e, {operand});
    }
  }
  // singular_expression: primary_expression component_or_swizzle_specifier?
  Expr* e = expect_primary();
  QM_WGSL_TRY(e);
  // Postfix chain: "a.b[i].c" becomes Member(Index(Member(a, b), i), c), with each node spanning
  // from a's start.
  while (true) {
    if (at_punct("[")) {
      next();
      // Template depth drops to 0 inside the brackets, so '>' there compares and does not close an
      // enclosing template list.
      const int saved = template_depth_;
      template_depth_ = 0;
      Expr* index = expect_expression();
      QM_WGSL_TRY(index);
      template_depth_ = saved;
      QM_WGSL_TRY(expect("]"));
      Expr* ix = new_expr(ExprKind::Index, from(e->span.begin));
      ix->lhs = e;
      ix->rhs = index;
      e = deepen(ix, {ix->lhs, index});
      QM_WGSL_TRY(e);
    } else if (at_punct(".")) {
      next();
      // Member names go through expect_ident, so keywords and reserved words are refused after
      // '.'. Swizzles such as "xyzw" are ordinary names here.
      const auto name = expect_ident("a member name");
      QM_WGSL_TRY(name);
      Expr* mem = new_expr(ExprKind::Member, from(e->span.begin));
      mem->lhs = e;
      mem->member = name->text;
      mem->member_span = name->span;
      e = deepen(mem, {mem->lhs});
      QM_WGSL_TRY(e);
    } else {
      return e;
    }
  }
}

// argument_expression_list: '(' expression_comma_list? ')'
std::optional<ExprList> Parser::expect_arguments() {
  QM_WGSL_TRY(expect("("));
  const int saved = template_depth_;
  template_depth_ = 0;
  // Nested argument lists push above this one's and are gone before it ends.
  const size_t base = pending_.size();
  // A trailing comma is allowed, because after ',' the loop re-checks for ')'. "f(a, b,)" gives
  // two arguments and "f()" none.
  while (!at_punct(")")) {
    Expr* arg = expect_expression();
    QM_WGSL_TRY(arg);
    pending_.push_back(arg);
    if (!accept(",")) break;
  }
  template_depth_ = saved;
  QM_WGSL_TRY(expect(")", "to close the argument list"));
  // The arguments are copied into the module's list storage before pending_ is trimmed.
  const ExprList args = m_.lists.copy(std::span(pending_).subspan(base));
  pending_.resize(base);
  return args;
}

// template_list: '<' template_arg_comma_list '>'
bool Parser::expect_template_list(Expr* e) {
  // e's span begins at the name and is widened below to end at the closing '>'.
  const auto open = expect("<");
  QM_WGSL_TRY(open);
  QM_WGSL_TRY(enter(open->span));
  // Raised for the duration of the list, so the relational and shift rules leave '>', '>=' and
  // '>>' to close it.
  ++template_depth_;
  e->has_templates = true;
  // Stops at any token that can close the list. The closing expect splits '>>' and '>=' and leaves
  // the remainder for the enclosing rule. A trailing comma is allowed.
  while (!at_punct(">") && !at_punct(">>") && !at_punct(">=")) {
    Expr* arg = expect_expression();
    QM_WGSL_TRY(arg);
    e->templates.push_back(arg);
    if (!accept(",")) break;
  }
  --template_depth_;
  QM_WGSL_TRY(expect(">", "to close the template list"));
  leave();
  e->span = from(e->span.begin);
  // With no explicit children, deepen measures the template arguments. A depth failure gives
  // false.
  return deepen(e, {}) != nullptr;
}

// template_elaborated_ident: ident template_list?
Expr* Parser::expect_ident_expr() {
  // "vec3<f32>" gets a template list. For "x < y", where x is not in takes_templates, x is read
  // alone and '<' compares.
  const auto name = expect_ident("a name");
  QM_WGSL_TRY(name);
  Expr* e = new_expr(ExprKind::Ident, name->span);
  e->name = name->text;
  if (at_punct("<") && takes_templates(name->text)) QM_WGSL_TRY(expect_template_list(e));
  return e;
}

// primary_expression: template_elaborated_ident | call_expression | literal
//   | paren_expression
Expr* Parser::expect_primary() {
  const Token t = peek();
  // The value and suffix are copied from the token. The sign is never part of a literal, so "-1"
  // is Neg over 1.
  if (t.kind == Tok::Int || t.kind == Tok::Float) {
    next();
    Expr* e = new_expr(ExprKind::Literal, t.span);
    e->literal = t.kind == Tok::Int ? LiteralKind::Int : LiteralKind::Float;
    e->int_value = t.int_value;
    e->float_value = t.float_value;
    e->suffix = t.suffix;
    return e;
  }
  // 'true' and 'false' are keywords, so they are handled before the keyword test below.
  if (t.kind == Tok::Ident && (t.text == "true" || t.text == "false")) {
    next();
    Expr* e = new_expr(ExprKind::Literal, t.span);
    e->literal = LiteralKind::Bool;
    e->bool_value = t.text == "true";
    return e;
  }
  // Returns the inner expression itself, with no extra node. The parenthesized flag keeps "(f());"
  // from being accepted as a call statement.
  if (at_punct("(")) {
    next();
    const int saved = template_depth_;
    template_depth_ = 0;
    Expr* e = expect_expression();
    QM_WGSL_TRY(e);
    template_depth_ = saved;
    QM_WGSL_TRY(expect(")", "to close the parenthesis"));
    e->parenthesized = true;
    return e;
  }
  // Reserved words pass this test and are then refused by expect_ident with their own message.
  if (t.kind == Tok::Ident && t.word != Word::Keyword) {
    Expr* id = expect_ident_expr();
    QM_WGSL_TRY(id);
    // A name followed by '(' is a call. For "vec3<f32>(1.0)" the callee carries the template list,
    // and the call spans through ')'.
    if (at_punct("(")) {
      Expr* call = new_expr(ExprKind::Call, id->span);
      call->callee = id;
      const auto args = expect_arguments();
      QM_WGSL_TRY(args);
      call->args = *args;
      call->span = from(id->span.begin);
      return deepen(call, {id});
    }
    return id;
  }
  return fail(t.span, fmt::format("expected an expression, found {}", describe(t)));
}

// attribute: '@' ident ('(' expression_comma_list? ')')?
std::optional<std::vector<Attribute>> Parser::maybe_attributes() {
  // Attribute names only need to be Ident tokens, so keyword spellings such as "@const" are read.
  // An empty vector means there were no attributes.
  std::vector<Attribute> attrs;
  while (at_punct("@")) {
    const Token at = next();
    const Token name = peek();
    if (name.kind != Tok::Ident)
      return fail(name.span, fmt::format("expected an attribute name, found {}", describe(name)));
    next();
    Attribute a;
    a.name = name.text;
    a.span = {at.span.begin, name.span.end};
    if (at_punct("(")) {
      const auto args = expect_arguments();
      QM_WGSL_TRY(args);
      a.args = *args;
      a.span = from(at.span.begin);
    }
    attrs.push_back(std::move(a));
  }
  return attrs;
}

// compound_statement: attribute* '{' statement* '}'
Stmt* Parser::expect_compound() {
  const auto attrs = maybe_attributes();
  QM_WGSL_TRY(attrs);
  // The attributes are still parsed for form before being refused.
  if (!attrs->empty()) return fail((*attrs)[0].span, "attributes on blocks are not supported");
  const auto open = expect("{", "to open a block");
  QM_WGSL_TRY(open);
  QM_WGSL_TRY(enter(open->span));
  Stmt* block = new_stmt(StmtKind::Block, open->span);
  // 'break if' ends the continuing block itself, never a block nested in it.
  const bool continuing = std::exchange(in_continuing_, false);
  while (!at_punct("}")) {
    // An End token inside a block reports the block's '{', with a label on it.
    if (peek().kind == Tok::End) return fail(open->span, "unclosed block", "this block has no '}'");
    // "break if" needs two tokens of lookahead. It is accepted only at the top level of a
    // continuing block and must be followed by '}'.
    if (continuing && at_word("break") && at_word("if", 1)) {
      const Token b = next();
      next();
      Stmt* s = new_stmt(StmtKind::BreakIf, b.span);
      s->expr = expect_expression();
      QM_WGSL_TRY(s->expr);
      QM_WGSL_TRY(expect(";"));
      s->span = from(b.span.begin);
      block->stmts.push_back(s);
      if (!at_punct("}"))
        return fail(peek().span, "'break if' must be the last statement of a continuing block");
      break;
    }
    Stmt* s = expect_statement();
    QM_WGSL_TRY(s);
    // Empty statements make no node and are dropped.
    if (s != &empty_) block->stmts.push_back(s);
  }
  QM_WGSL_TRY(expect("}"));
  block->span = from(open->span.begin);
  leave();
  return block;
}

// variable_or_value_statement: variable_decl ('=' expression)? | 'let' ... | 'const' ...
LocalDecl* Parser::expect_local(LocalKind kind, uint32_t begin) {
  (void)begin;
  LocalDecl& d = m_.locals.emplace_back();
  d.kind = kind;
  // Locals are numbered 0, 1, 2 in declaration order across the whole function. Nested blocks
  // share the counter, so shadowing locals get distinct indices.
  d.index = locals_++;
  // "var<function> x: f32;" is accepted. "var<private> x" and "var<function, read_write> x" fail.
  if (kind == LocalKind::Var && at_punct("<")) {
    // var<function> is the only address space a function-scope variable may name.
    Expr tmp;
    // tmp lives on the stack only to collect the list. Its template arguments are module nodes.
    QM_WGSL_TRY(expect_template_list(&tmp));
    if (tmp.templates.size() != 1 || tmp.templates[0]->kind != ExprKind::Ident ||
        tmp.templates[0]->name != "function")
      return fail(tmp.span, "function-scope variables must be in the function address space");
  }
  QM_WGSL_TRY(expect_name_type_value(d));
  // 'let' and 'const' need a value while 'var' may omit it. "var x: i32;" passes, and "let x:
  // i32;" fails at the token after the type.
  if (!d.init && kind != LocalKind::Var)
    return fail(peek().span, fmt::format("expected '=' to give '{}' its value", d.name));
  return &d;
}

// The part that variables, values and constants share: name (':' type)? ('=' expression)?
template <class D>
bool Parser::expect_name_type_value(D& d) {
  const auto name = expect_ident("a name");
  QM_WGSL_TRY(name);
  d.name = name->text;
  d.name_span = name->span;
  if (accept(":")) {
    // A type is a name with an optional template list, e.g. "array<vec4<f32>, 8>".
    d.type_expr = expect_ident_expr();
    QM_WGSL_TRY(d.type_expr);
  }
  if (accept("=")) {
    d.init = expect_expression();
    QM_WGSL_TRY(d.init);
  }
  return true;
}

// if_statement: 'if' expression compound_statement ('else' 'if' ...)* ('else' compound_statement)?
Stmt* Parser::expect_if() {
  const Token kw = next();
  Stmt* s = new_stmt(StmtKind::If, kw.span);
  s->expr = expect_expression();
  QM_WGSL_TRY(s->expr);
  s->then_block = expect_compound();
  QM_WGSL_TRY(s->then_block);
  if (at_word("else")) {
    next();
    // An "else if" chain recurses, and each link takes one nesting level, so long chains meet the
    // same limit as deep blocks. else_stmt is then an If node rather than a block.
    if (at_word("if")) {
      QM_WGSL_TRY(enter(kw.span));
      s->else_stmt = expect_if();
      QM_WGSL_TRY(s->else_stmt);
      leave();
    } else {
      s->else_stmt = expect_compound();
      QM_WGSL_TRY(s->else_stmt);
    }
  }
  s->span = from(kw.span.begin);
  return s;
}

// switch_statement: 'switch' expression switch_body
Stmt* Parser::expect_switch() {
  const Token kw = next();
  Stmt* s = new_stmt(StmtKind::Switch, kw.span);
  s->expr = expect_expression();
  QM_WGSL_TRY(s->expr);
  // Attributes before the switch body are checked for form and not stored.
  QM_WGSL_TRY(maybe_attributes());
  QM_WGSL_TRY(expect("{", "to open the switch body"));
  while (!at_punct("}")) {
    SwitchClause c;
    c.span = peek().span;
    if (at_word("case")) {
      next();
      // "case 1, 2, default:" mixes values and default in one clause. A trailing comma before ':'
      // or '{' is allowed.
      while (true) {
        if (at_word("default")) {
          next();
          c.has_default = true;
        } else {
          Expr* selector = expect_expression();
          QM_WGSL_TRY(selector);
          c.selectors.push_back(selector);
        }
        if (!accept(",")) break;
        if (at_punct(":") || at_punct("{")) break;
      }
    } else if (at_word("default")) {
      next();
      c.has_default = true;
    } else {
      return fail(peek().span,
                  fmt::format("expected 'case' or 'default', found {}", describe(peek())));
    }
    // The ':' after the selectors is optional.
    accept(":");
    c.body = expect_compound();
    QM_WGSL_TRY(c.body);
    // The clause's span is only its first token.
    s->clauses.push_back(std::move(c));
  }
  QM_WGSL_TRY(expect("}"));
  s->span = from(kw.span.begin);
  return s;
}

// loop_statement: 'loop' '{' statement* continuing_statement? '}'
Stmt* Parser::expect_loop() {
  const Token kw = next();
  Stmt* s = new_stmt(StmtKind::Loop, kw.span);
  const auto open = expect("{", "to open the loop body");
  QM_WGSL_TRY(open);
  // The loop body is read here rather than through expect_compound, so it can end with the
  // continuing block.
  QM_WGSL_TRY(enter(open->span));
  Stmt* body = new_stmt(StmtKind::Block, open->span);
  while (!at_punct("}")) {
    if (peek().kind == Tok::End) return fail(open->span, "unclosed loop body");
    if (at_word("continuing")) {
      next();
      // Set only for the continuing block's compound, which clears it on entry, and restored
      // afterwards.
      const bool saved = in_continuing_;
      in_continuing_ = true;
      s->continuing = expect_compound();
      QM_WGSL_TRY(s->continuing);
      in_continuing_ = saved;
      if (!at_punct("}")) return fail(peek().span, "the continuing block must end the loop body");
      break;
    }
    Stmt* st = expect_statement();
    QM_WGSL_TRY(st);
    if (st != &empty_) body->stmts.push_back(st);
  }
  QM_WGSL_TRY(expect("}"));
  leave();
  body->span = from(open->span.begin);
  s->body = body;
  s->span = from(kw.span.begin);
  return s;
}

// for_statement: 'for' '(' for_init? ';' expression? ';' for_update? ')' compound_statement
Stmt* Parser::expect_for() {
  const Token kw = next();
  Stmt* s = new_stmt(StmtKind::For, kw.span);
  QM_WGSL_TRY(expect("("));
  // Each of the three header parts may be empty: "for (;;) {}" leaves init, condition and update
  // null.
  if (!at_punct(";")) {
    s->init = maybe_simple_statement();
    QM_WGSL_TRY(s->init);
  }
  QM_WGSL_TRY(expect(";"));
  if (!at_punct(";")) {
    s->expr = expect_expression();
    QM_WGSL_TRY(s->expr);
  }
  QM_WGSL_TRY(expect(";"));
  if (!at_punct(")")) {
    s->update = maybe_simple_statement();
    QM_WGSL_TRY(s->update);
  }
  QM_WGSL_TRY(expect(")"));
  s->body = expect_compound();
  QM_WGSL_TRY(s->body);
  s->span = from(kw.span.begin);
  return s;
}

// The statements that may stand in a for header: declarations, assignments, increments,
// calls. Returns them without the ';'.
Stmt* Parser::maybe_simple_statement() {
  const Token t = peek();
  if (at_word("var") || at_word("let") || at_word("const")) {
    next();
    const LocalKind k = t.text == "var"   ? LocalKind::Var
                        : t.text == "let" ? LocalKind::Let
                                          : LocalKind::Const;
    Stmt* s = new_stmt(StmtKind::Local, t.span);
    s->local = expect_local(k, t.span.begin);
    QM_WGSL_TRY(s->local);
    s->span = from(t.span.begin);
    return s;
  }
  // "_ = f();" discards a value. '_' is the punctuation token the lexer makes for a lone
  // underscore.
  if (at_punct("_")) {
    next();
    QM_WGSL_TRY(expect("=", "after '_'"));
    Stmt* s = new_stmt(StmtKind::Phony, t.span);
    s->expr = expect_expression();
    QM_WGSL_TRY(s->expr);
    s->span = from(t.span.begin);
    return s;
  }
  // The target is a unary expression, so "*p = 1", "a[i] += 2" and "s.x++" are read with their
  // postfix chains.
  Expr* lhs = expect_unary();
  QM_WGSL_TRY(lhs);
  if (at_punct("++") || at_punct("--")) {
    const bool inc = next().text == "++";
    Stmt* s = new_stmt(inc ? StmtKind::Increment : StmtKind::Decrement, t.span);
    s->lhs = lhs;
    s->span = from(t.span.begin);
    return s;
  }
  // A compound assignment keeps its plain operator in s->compound, e.g. "+=" keeps Add. A plain
  // '=' leaves compound unset.
  static constexpr std::array<std::pair<std::string_view, BinaryOp>, 10> compound = {
      {{"+=", BinaryOp::Add},
       {"-=", BinaryOp::Sub},
       {"*=", BinaryOp::Mul},
       {"/=", BinaryOp::Div},
       {"%=", BinaryOp::Mod},
       {"&=", BinaryOp::And},
       {"|=", BinaryOp::Or},
       {"^=", BinaryOp::Xor},
       {"<<=", BinaryOp::Shl},
       {">>=", BinaryOp::Shr}}};
  if (at_punct("=")) {
    next();
    Stmt* s = new_stmt(StmtKind::Assign, t.span);
    s->lhs = lhs;
    s->expr = expect_expression();
    QM_WGSL_TRY(s->expr);
    s->span = from(t.span.begin);
    return s;
  }
  for (auto [p, op] : compound) {
    if (accept(p)) {
      Stmt* s = new_stmt(StmtKind::Assign, t.span);
      s->lhs = lhs;
      s->compound = op;
      s->expr = expect_expression();
      QM_WGSL_TRY(s->expr);
      s->span = from(t.span.begin);
      return s;
    }
  }
  // A bare call such as "f(x);" is a statement. Any other expression, or a parenthesized call,
  // fails here.
  if (lhs->kind == ExprKind::Call && !lhs->parenthesized) {
    Stmt* s = new_stmt(StmtKind::Call, lhs->span);
    s->expr = lhs;
    return s;
  }
  return fail(peek().span,
              fmt::format("expected an assignment or a call, found {}", describe(peek())));
}

// statement: ';' | return | if | switch | loop | for | while | call | variable_or_value
//   | break | continue | 'discard' | assignment | compound | increment | decrement
//   | const_assert
Stmt* Parser::expect_statement() {
  const Token t = peek();
  // Every statement takes one nesting level, so deeply nested blocks end in the nesting error.
  QM_WGSL_TRY(enter(t.span));
  Stmt* s = nullptr;
  if (at_punct(";")) {
    next();
    leave();
    return &empty_;
  }
  // A block may start with '@', and expect_compound then refuses the attributes with its own
  // message.
  if (at_punct("{") || at_punct("@")) {
    s = expect_compound();
  } else if (at_word("if")) {
    s = expect_if();
  } else if (at_word("switch")) {
    s = expect_switch();
  } else if (at_word("loop")) {
    s = expect_loop();
  } else if (at_word("for")) {
    s = expect_for();
  } else if (at_word("while")) {
    next();
    s = new_stmt(StmtKind::While, t.span);
    s->expr = expect_expression();
    QM_WGSL_TRY(s->expr);
    s->body = expect_compound();
    QM_WGSL_TRY(s->body);
    s->span = from(t.span.begin);
  } else if (at_word("return")) {
    next();
    s = new_stmt(StmtKind::Return, t.span);
    if (!at_punct(";")) {
      s->expr = expect_expression();
      QM_WGSL_TRY(s->expr);
    }
    QM_WGSL_TRY(expect(";"));
    s->span = from(t.span.begin);
  } else if (at_word("break")) {
    next();
    // "break if" outside the top level of a continuing block lands here.
    if (at_word("if")) return fail(t.span, "'break if' may only end a continuing block");
    s = new_stmt(StmtKind::Break, t.span);
    QM_WGSL_TRY(expect(";"));
  } else if (at_word("continue")) {
    next();
    s = new_stmt(StmtKind::Continue, t.span);
    QM_WGSL_TRY(expect(";"));
  } else if (at_word("discard")) {
    next();
    s = new_stmt(StmtKind::Discard, t.span);
    QM_WGSL_TRY(expect(";"));
  } else if (at_word("const_assert")) {
    next();
    s = new_stmt(StmtKind::ConstAssert, t.span);
    s->expr = expect_expression();
    QM_WGSL_TRY(s->expr);
    QM_WGSL_TRY(expect(";"));
    s->span = from(t.span.begin);
  } else {
    s = maybe_simple_statement();
    QM_WGSL_TRY(s);
    QM_WGSL_TRY(expect(";"));
  }
  // Covers the branches that assign s from a sub-rule without checking it.
  QM_WGSL_TRY(s);
  leave();
  return s;
}

// function_decl: attribute* 'fn' ident '(' param_list? ')' ('->' attribute* type)? compound
bool Parser::expect_function(std::vector<Attribute> attrs, uint32_t begin) {
  // The Decl is created in the arena first and listed in m_.decls only after its body parses.
  Decl& d = m_.decl_arena.emplace_back();
  d.kind = DeclKind::Function;
  d.attrs = std::move(attrs);
  const auto name = expect_ident("a function name");
  QM_WGSL_TRY(name);
  d.name = name->text;
  d.name_span = name->span;
  QM_WGSL_TRY(expect("("));
  while (!at_punct(")")) {
    Param p;
    auto param_attrs = maybe_attributes();
    QM_WGSL_TRY(param_attrs);
    p.attrs = std::move(*param_attrs);
    const auto pn = expect_ident("a parameter name");
    QM_WGSL_TRY(pn);
    p.name = pn->text;
    p.span = pn->span;
    QM_WGSL_TRY(expect(":", "before the parameter's type"));
    p.type_expr = expect_ident_expr();
    QM_WGSL_TRY(p.type_expr);
    // Parameter indices follow the order of the list, starting from 0.
    p.index = static_cast<uint32_t>(d.params.size());
    d.params.push_back(std::move(p));
    if (!accept(",")) break;
  }
  QM_WGSL_TRY(expect(")", "to close the parameter list"));
  if (accept("->")) {
    auto return_attrs = maybe_attributes();
    QM_WGSL_TRY(return_attrs);
    d.return_attrs = std::move(*return_attrs);
    d.return_type_expr = expect_ident_expr();
    QM_WGSL_TRY(d.return_type_expr);
  }
  // The span covers the header through the return type, not the body.
  d.span = from(begin);
  // Reset before the body so expect_local numbers this function's locals from 0. The count is
  // stored after the body.
  locals_ = 0;
  d.body = expect_compound();
  QM_WGSL_TRY(d.body);
  d.local_count = locals_;
  m_.decls.push_back(&d);
  return true;
}

// struct_decl: 'struct' ident '{' struct_member (',' struct_member)* ','? '}'
bool Parser::expect_struct(uint32_t begin) {
  Decl& d = m_.decl_arena.emplace_back();
  d.kind = DeclKind::Struct;
  const auto name = expect_ident("a struct name");
  QM_WGSL_TRY(name);
  d.name = name->text;
  d.name_span = name->span;
  QM_WGSL_TRY(expect("{"));
  // "struct S { a: f32, b: vec2<f32>, }" parses, since a trailing comma ends the member loop at
  // '}'.
  while (!at_punct("}")) {
    StructMember mem;
    auto member_attrs = maybe_attributes();
    QM_WGSL_TRY(member_attrs);
    mem.attrs = std::move(*member_attrs);
    const auto mn = expect_ident("a member name");
    QM_WGSL_TRY(mn);
    mem.name = mn->text;
    mem.span = mn->span;
    QM_WGSL_TRY(expect(":", "before the member's type"));
    mem.type_expr = expect_ident_expr();
    QM_WGSL_TRY(mem.type_expr);
    d.members.push_back(std::move(mem));
    if (!accept(",")) break;
  }
  QM_WGSL_TRY(expect("}", "to close the struct"));
  // A ';' after the closing '}' is accepted and skipped.
  accept(";");
  d.span = from(begin);
  m_.decls.push_back(&d);
  return true;
}

// global_decl: ';' | global_variable_decl ';' | global_value_decl ';' | type_alias_decl ';'
//   | struct_decl | function_decl | const_assert_statement ';'
bool Parser::expect_global_decl() {
  // The span starts at the first attribute when there is one.
  const uint32_t begin = peek().span.begin;
  auto attrs = maybe_attributes();
  QM_WGSL_TRY(attrs);
  const Token t = peek();
  // A lone ';' at module scope is skipped. After attributes it is refused below.
  if (at_punct(";") && attrs->empty()) {
    next();
    return true;
  }
  if (at_word("fn")) {
    next();
    return expect_function(std::move(*attrs), begin);
  }
  // Attributes may come before 'fn', 'var' and 'override'. "@group(0) @binding(1) var ..." passes,
  // while attributes on struct, const, alias or const_assert fail.
  if (!attrs->empty() && !at_word("var") && !at_word("override"))
    return fail((*attrs)[0].span, "attributes are not allowed on this declaration");
  if (at_word("struct")) {
    next();
    return expect_struct(begin);
  }
  Decl& d = m_.decl_arena.emplace_back();
  d.attrs = std::move(*attrs);
  if (at_word("var") || at_word("const") || at_word("override")) {
    next();
    d.kind = t.text == "var"     ? DeclKind::Var
             : t.text == "const" ? DeclKind::Const
                                 : DeclKind::Override;
    // "var<uniform> u: U;" keeps the address-space arguments in var_templates. holder is a module
    // node used only to collect them.
    if (d.kind == DeclKind::Var && at_punct("<")) {
      Expr* holder = new_expr(ExprKind::Ident, peek().span);
      QM_WGSL_TRY(expect_template_list(holder));
      d.var_templates = holder->templates;
    }
    QM_WGSL_TRY(expect_name_type_value(d));
    QM_WGSL_TRY(expect(";"));
  } else if (at_word("alias")) {
    next();
    d.kind = DeclKind::Alias;
    const auto name = expect_ident("a name");
    QM_WGSL_TRY(name);
    d.name = name->text;
    d.name_span = name->span;
    QM_WGSL_TRY(expect("="));
    d.type_expr = expect_ident_expr();
    QM_WGSL_TRY(d.type_expr);
    QM_WGSL_TRY(expect(";"));
  } else if (at_word("const_assert")) {
    next();
    d.kind = DeclKind::ConstAssert;
    d.init = expect_expression();
    QM_WGSL_TRY(d.init);
    QM_WGSL_TRY(expect(";"));
  } else if (at_word("enable") || at_word("requires") || at_word("diagnostic")) {
    // Directives after the first declaration end up here.
    return fail(t.span, fmt::format("'{}' directives must come before every declaration", t.text));
  } else {
    return fail(t.span, fmt::format("expected a declaration, found {}", describe(t)));
  }
  d.span = from(begin);
  m_.decls.push_back(&d);
  return true;
}

// translation_unit: global_directive* global_decl*
bool Parser::parse_module() {
  // Directives are read only before the first declaration.
  while (at_word("enable") || at_word("requires") || at_word("diagnostic")) {
    const Token kw = next();
    std::vector<Token> names;
    if (kw.text == "diagnostic") return fail(kw.span, "diagnostic directives are not supported");
    // Names are separated by commas, and a trailing comma before ';' is allowed.
    while (true) {
      const auto name = expect_ident("an extension name");
      QM_WGSL_TRY(name);
      names.push_back(*name);
      if (!accept(",")) break;
      if (at_punct(";")) break;
    }
    QM_WGSL_TRY(expect(";"));
    // The first name always returns, so every enable and requires directive is refused: "enable
    // f16;" gets its own message, and any other name gets the generic one.
    for (const Token& n : names) {
      if (kw.text == "enable" && n.text == "f16")
        return fail(n.span, "the f16 extension is not supported");
      return fail(n.span,
                  fmt::format("the {} '{}' is not supported",
                              kw.text == "enable" ? "extension" : "language feature", n.text));
    }
  }
  while (peek().kind != Tok::End) QM_WGSL_TRY(expect_global_decl());
  return true;
}

}  // namespace

// Lexes first and returns the lexer's error as it is. Otherwise a fresh Module is filled and
// returned only when parse_module succeeds. Token texts are views into `source`.
std::expected<std::unique_ptr<Module>, Diagnostic> parse(std::string_view source) {
  LexResult lexed = lex(source);
  if (lexed.error) return std::unexpected(*lexed.error);
  auto module = std::make_unique<Module>();
  module->source = source;
  Parser p(source, std::move(lexed.tokens), *module);
  if (!p.parse_module()) {
    // A failed parse must have recorded its diagnostic through fail.
    QM_ASSERT(p.error(), "a parse failed without a diagnostic");
    return std::unexpected(std::move(*p.error()));
  }
  return module;
}

}  // namespace qm_wgsl
