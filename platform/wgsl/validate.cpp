/*
 * Checks a resolved module against rules that concern more than one declaration: the memory layout
 * of uniform and storage variables, the inputs and outputs of each entry point, the stage limits
 * of the builtins and statements it reaches, and its resource bindings. `static_use` walks each
 * entry point's call tree once and gathers the functions, globals, stage-limited calls and
 * discards it reaches, and `check_entry_point` judges those per stage. `validate` runs the
 * variable checks first, then each entry point with its gathered uses, then `check_aliasing`. Each
 * check returns its first problem, and `QM_WGSL_CHECK` passes that problem straight up, so the
 * first failure ends the whole validation.
 */
#include "platform/wgsl/validate.hpp"

#include <fmt/format.h>
#include <map>

#include "platform/wgsl/builtins.hpp"
#include "platform/wgsl/walk.hpp"

namespace qm_wgsl {

namespace {

// Each check gives the first problem it finds, or none.
using Problem = std::optional<Diagnostic>;

// The label and notes are optional, so most checks pass only a span and a message.
Problem fail(Span span, std::string message, std::string label = {}, std::vector<Note> notes = {}) {
  return make_diagnostic(span, std::move(message), std::move(label), std::move(notes));
}

// Returns the problem of `check` from the enclosing check, when there is one.
#define QM_WGSL_CHECK(check)                       \
  do {                                             \
    if (Problem problem = (check)) return problem; \
  } while (0)

// Stages other than the three named ones print as "no", so a message such as "for {} shaders only"
// still reads as a sentence.
std::string_view stage_name(ShaderStage s) {
  switch (s) {
    case ShaderStage::Vertex: return "vertex";
    case ShaderStage::Fragment: return "fragment";
    case ShaderStage::Compute: return "compute";
    default: return "no";
  }
}

// Uniform buffers: arrays have 16-byte strides and structs and arrays start on 16-byte
// boundaries, and a struct member leaves its size rounded up to 16 before the next member
// (WGSL "Address space layout constraints").
Problem check_uniform_layout(const Type* t, Span span) {
  if (t->kind == TypeKind::Array) {
    // The stride is the element size rounded up to the element alignment. An element of size 12
    // and alignment 16 gives a stride of 16 and passes. One of size 4 and alignment 4 gives a
    // stride of 4 and fails.
    const uint64_t stride = round_up(align_of(t->elem), size_of(t->elem));
    if (stride % 16 != 0)
      return fail(
          span,
          fmt::format(
              "uniform arrays need an element stride that is a multiple of 16 bytes, {} has {}",
              type_name(t), stride),
          "",
          {Note{
              .message =
                  "wrap the element in a struct with an @size or @align that rounds it to 16 bytes",
              .span = {},
              .has_span = false}});
    // Recursing checks nested arrays and structs too. Every nested failure reports the variable's
    // type span, because members have no span of their own here.
    QM_WGSL_CHECK(check_uniform_layout(t->elem, span));
  } else if (t->kind == TypeKind::Struct) {
    for (size_t i = 0; i < t->members.size(); ++i) {
      const StructMemberInfo& m = t->members[i];
      if (m.type->kind == TypeKind::Struct || m.type->kind == TypeKind::Array) {
        // The member's alignment is rounded up to a multiple of 16. An alignment of 8 needs
        // offsets that are multiples of 16, and an alignment of 32 keeps 32, so a struct member at
        // offset 8 fails.
        const uint64_t need = round_up(16, align_of(m.type));
        if (m.offset % need != 0)
          return fail(
              span,
              fmt::format("uniform layout: member {} of {} lies at offset {}, which is not a "
                          "multiple of {}",
                          m.name, t->name, m.offset, need),
              "",
              {Note{.message = fmt::format("add @align({}) to the member", need),
                    .span = {},
                    .has_span = false}});
      }
      // Only a struct member that has a successor is checked, since the padding rule concerns the
      // next member's start. A struct member of size 20 at offset 0 needs the next member at
      // offset 32 or later.
      if (m.type->kind == TypeKind::Struct && i + 1 < t->members.size()) {
        const uint64_t gap = t->members[i + 1].offset - m.offset;
        if (gap < round_up(16, m.size))
          return fail(span,
                      fmt::format("uniform layout: member {} of {} follows the struct member {} at "
                                  "{} bytes, less than its size rounded up to 16",
                                  t->members[i + 1].name, t->name, m.name, gap));
      }
      // Recursion applies the same rules inside member types.
      QM_WGSL_CHECK(check_uniform_layout(m.type, span));
    }
  }
  return {};
}

// `top` is true only for the variable's own type and for the last member along a chain of its
// structs. So struct { a: u32, b: array<f32> } passes, while an array of runtime-sized arrays
// fails because the inner array is checked with `top` false.
Problem check_storage_layout(const Type* t, Span span, bool top) {
  if (t->kind == TypeKind::Array) {
    // A count of 0 marks a runtime-sized array.
    if (t->count == 0 && !top)
      return fail(
          span,
          "a runtime-sized array may only be a storage variable's type or its struct's last "
          "member");
    QM_WGSL_CHECK(check_storage_layout(t->elem, span, false));
  } else if (t->kind == TypeKind::Struct) {
    for (size_t i = 0; i < t->members.size(); ++i) {
      const bool last = i + 1 == t->members.size();
      QM_WGSL_CHECK(check_storage_layout(t->members[i].type, span, top && last));
    }
  }
  return {};
}

// The values one direction of an entry point has used, shared across all its parameters or struct
// members, so duplicates are found between them. `has_position` is set only by a position output.
struct IoSet {
  std::map<uint32_t, Span> locations;
  std::map<std::string, Span> builtins;
  bool has_position = false;
};

// The interface attributes of one value as parsed by `io_attrs`. `any` tells whether at least one
// recognised attribute was present, and `span` is the last one's.
struct IoAttrs {
  std::optional<uint32_t> location;
  std::string builtin;
  std::string interpolate;
  std::string sampling;
  bool invariant = false;
  Span span{};
  bool any = false;
};

Problem io_attrs(const std::vector<Attribute>& attrs, IoAttrs& out) {
  // Attributes with other names are skipped by the `continue` below, so they neither set `any` nor
  // move `span`.
  for (const Attribute& a : attrs) {
    if (a.name == "location") {
      if (a.args.size() != 1 || !a.args[0]->value || !a.args[0]->type ||
          !a.args[0]->type->is_integer_scalar())
        return fail(a.span, "@location takes one constant integer");
      const int64_t v = a.args[0]->value->c[0].i;
      // Negative values are rejected before the cast, so they cannot wrap to a large unsigned
      // location.
      if (v < 0) return fail(a.span, "a location must not be negative");
      out.location = static_cast<uint32_t>(v);
    } else if (a.name == "builtin") {
      if (a.args.size() != 1 || a.args[0]->kind != ExprKind::Ident)
        return fail(a.span, "@builtin takes one builtin value name");
      out.builtin = std::string(a.args[0]->name);
    } else if (a.name == "interpolate") {
      if (a.args.empty() || a.args.size() > 2)
        return fail(a.span, "@interpolate takes a type and an optional sampling");
      for (const Expr* x : a.args)
        if (x->kind != ExprKind::Ident) return fail(x->span, "expected an interpolation keyword");
      out.interpolate = std::string(a.args[0]->name);
      if (out.interpolate != "perspective" && out.interpolate != "linear" &&
          out.interpolate != "flat")
        return fail(a.args[0]->span, "unknown interpolation type");
      if (a.args.size() == 2) {
        out.sampling = std::string(a.args[1]->name);
        const bool flat = out.interpolate == "flat";
        // Flat interpolation pairs only with first or either; perspective and linear pair only
        // with center, centroid or sample.
        const bool ok = flat ? (out.sampling == "first" || out.sampling == "either")
                             : (out.sampling == "center" || out.sampling == "centroid" ||
                                out.sampling == "sample");
        if (!ok)
          return fail(a.args[1]->span,
                      "this interpolation sampling does not fit the interpolation type");
      }
    } else if (a.name == "invariant") {
      out.invariant = true;
    } else {
      continue;
    }
    out.any = true;
    out.span = a.span;
  }
  return {};
}

// One value crossing the entry point's interface: a parameter, the return value or a member.
Problem check_io(ShaderStage stage, bool input, const Type* t, const IoAttrs& at, Span span,
                 IoSet& set) {
  // A builtin value is handled wholly in the branch below and returns from it. Only values without
  // a builtin go on to the @location rules.
  if (!at.builtin.empty() && at.location)
    return fail(span, "a value cannot have both @builtin and @location");
  if (!at.builtin.empty()) {
    const BuiltinValueDef* b = find_builtin_value(at.builtin);
    // Names that no stage offers here are unknown to every stage.
    if (!b || (b->input == ShaderStage::None && b->output == ShaderStage::None))
      return fail(at.span, "unknown builtin value");
    // The builtin must belong to exactly this stage and direction, e.g. position as an output of a
    // vertex shader.
    if ((input ? b->input : b->output) != stage)
      return fail(at.span, fmt::format("this builtin value is not a {} {} {}", stage_name(stage),
                                       "shader", input ? "input" : "output"));
    // Types are compared by their printed names against the builtin table's type string.
    if (type_name(t) != b->type)
      return fail(span, fmt::format("builtin value {} must have type {}, found {}", at.builtin,
                                    b->type, type_name(t)));
    if (!set.builtins.emplace(at.builtin, span).second)
      return fail(span, "this builtin value appears twice");
    const bool position = b->id == BuiltinValue::Position;
    // Only a position output counts toward the vertex requirement checked in `check_entry_point`.
    if (position && !input) set.has_position = true;
    if (!at.interpolate.empty()) return fail(span, "@interpolate is only for user-defined values");
    if (at.invariant && !position) return fail(span, "@invariant is only for the position builtin");
    return {};
  }
  if (!at.location) return fail(span, "entry-point values need @location or @builtin");
  if (stage == ShaderStage::Compute)
    return fail(span, "compute shaders have no user-defined inputs or outputs");
  // A missing scalar, a matrix or a bool scalar all fail. This leaves numeric scalars and vectors.
  const Type* s = t->scalar();
  if (!s || t->kind == TypeKind::Matrix || s->kind == TypeKind::Bool)
    return fail(span, fmt::format("a @location value must be a numeric scalar or vector, found {}",
                                  type_name(t)));
  if (at.invariant) return fail(span, "@invariant is only for the position builtin");
  // Values interpolated between stages are vertex outputs and fragment inputs. Among those, any
  // value whose scalar kind is not F32 must be flat.
  const bool interpolated =
      (stage == ShaderStage::Vertex && !input) || (stage == ShaderStage::Fragment && input);
  if (interpolated && s->kind != TypeKind::F32 && at.interpolate != "flat")
    return fail(span, "integer values passed from vertex to fragment need @interpolate(flat)");
  // On a duplicate location, the map still holds the first span, which the note points at.
  if (auto [it, ok] = set.locations.emplace(*at.location, span); !ok)
    return fail(span, fmt::format("location {} is used twice", *at.location), "",
                {Note{.message = "first used here", .span = it->second, .has_span = true}});
  return {};
}

Problem check_io_value(ShaderStage stage, bool input, const Type* t,
                       const std::vector<Attribute>& attrs, Span span, IoSet& set) {
  IoAttrs at;
  QM_WGSL_CHECK(io_attrs(attrs, at));
  // A struct's own attributes are refused. Each member's attributes come from its member info, and
  // each member is checked as a value of its own.
  if (t->kind == TypeKind::Struct) {
    if (at.any) return fail(span, "a struct value takes its attributes on its members");
    for (const StructMemberInfo& m : t->members) {
      if (m.type->kind == TypeKind::Struct)
        return fail(span, "entry-point structs cannot nest structs");
      IoAttrs mat;
      mat.location = m.location;
      mat.builtin = m.builtin;
      mat.interpolate = m.interpolate;
      mat.any = true;
      // Member failures report the span of the whole parameter or return type.
      mat.span = span;
      QM_WGSL_CHECK(check_io(stage, input, m.type, mat, span, set));
    }
    return {};
  }
  return check_io(stage, input, t, at, span, set);
}

// What a variable is when shaders may write through it (vertex shaders may not use it at all),
// or empty.
std::string_view writable_resource(const Decl* v) {
  // A read_write storage buffer or a storage texture that is not read-only counts. For a binding
  // array, its element type decides.
  if (v->space == AddressSpace::Storage && v->access == Access::ReadWrite)
    return "read_write storage buffer";
  const Type* t = v->type->kind == TypeKind::BindingArray ? v->type->elem : v->type;
  if (t->kind == TypeKind::Texture && is_storage(t->texture) && t->access != Access::Read)
    return t->access == Access::Write ? "write-only storage texture" : "read_write storage texture";
  return {};
}

Problem check_entry_point(const Decl* f, const StaticUse& use) {
  // Inputs and outputs keep separate sets, so one location number may serve both directions.
  IoSet inputs, outputs;
  for (const Param& p : f->params)
    QM_WGSL_CHECK(check_io_value(f->stage, true, p.type, p.attrs, p.span, inputs));
  if (f->return_type->kind != TypeKind::Void) {
    if (f->stage == ShaderStage::Compute)
      return fail(f->return_type_expr->span, "compute entry points return nothing");
    QM_WGSL_CHECK(check_io_value(f->stage, false, f->return_type, f->return_attrs,
                                 f->return_type_expr->span, outputs));
  }
  bool has_wg = false;
  // Only the presence of @workgroup_size is checked here.
  for (const Attribute& a : f->attrs) has_wg |= a.name == "workgroup_size";
  if (f->stage == ShaderStage::Compute && !has_wg)
    return fail(f->name_span, "compute entry points need @workgroup_size");
  if (f->stage == ShaderStage::Vertex && !outputs.has_position)
    return fail(f->name_span, "vertex entry points must return @builtin(position)");
  int stages = 0;
  // Stage attributes are counted so that a function marked for two stages is refused.
  for (const Attribute& a : f->attrs)
    stages += a.name == "vertex" || a.name == "fragment" || a.name == "compute";
  if (stages > 1) return fail(f->name_span, "a function can be the entry point of one stage only");

  // Stage restrictions of builtin functions, statements and address spaces.
  for (const StaticUse::StageLimited& limited : use.stage_limited) {
    // Each entry holds either a call to a stage-limited builtin or a discard statement.
    if (limited.call) {
      const ShaderStage only = builtin_def(limited.call->builtin).stage;
      if (only != f->stage)
        return fail(
            limited.call->span,
            fmt::format("this builtin function is for {} shaders only", stage_name(only)), "",
            {Note{
                .message = fmt::format("called from the {} entry point here", stage_name(f->stage)),
                .span = f->name_span,
                .has_span = true}});
    } else if (f->stage != ShaderStage::Fragment) {
      return fail(
          limited.discard->span, "discard is for fragment shaders only", "",
          {Note{
              .message = "reached from this entry point", .span = f->name_span, .has_span = true}});
    }
  }
  // Keyed by (group, binding) over only the variables this entry point uses, so different entry
  // points may reuse a pair. Variables that lack either attribute are not checked.
  std::map<std::pair<uint32_t, uint32_t>, const Decl*> bindings;
  for (size_t i = 0; i < use.variables.size(); ++i) {
    const Decl* v = use.variables[i];
    if (f->stage == ShaderStage::Vertex)
      if (const std::string_view kind = writable_resource(v); !kind.empty())
        return fail(
            f->name_span,
            fmt::format("vertex entry point '{}' cannot use the {} '{}'", f->name, kind, v->name),
            "", {Note{.message = "used here", .span = use.first_uses[i], .has_span = true}});
    if (v->space == AddressSpace::Workgroup && f->stage != ShaderStage::Compute)
      return fail(
          v->name_span, "workgroup variables are for compute shaders only", "",
          {Note{.message = fmt::format("used by the {} entry point here", stage_name(f->stage)),
                .span = f->name_span,
                .has_span = true}});
    if (v->group && v->binding) {
      auto [it, ok] = bindings.emplace(std::make_pair(*v->group, *v->binding), v);
      if (!ok)
        return fail(
            v->name_span,
            fmt::format("@group({}) @binding({}) is bound twice in one entry point", *v->group,
                        *v->binding),
            "",
            {Note{.message = "first bound here", .span = it->second->name_span, .has_span = true},
             Note{.message = "both are used by this entry point",
                  .span = f->name_span,
                  .has_span = true}});
    }
  }
  return {};
}

}  // namespace

// The walk uses a worklist: `seen_fn` keeps each function from being queued twice, and functions
// are recorded in the order they are popped. Each global is recorded once, with the span of the
// first use the walk meets. Stage-limited calls and discards are recorded at every occurrence.
StaticUse static_use(const Module&, const Decl* entry) {
  // One walk of the entry point's call tree gathers everything the checks of its stage need.
  StaticUse out;
  std::vector<const Decl*> stack = {entry};
  std::set<const Decl*> seen_fn = {entry}, seen_var;
  while (!stack.empty()) {
    const Decl* fn = stack.back();
    stack.pop_back();
    out.functions.push_back(fn);
    walk_stmt(
        fn->body,
        [&](const Expr* e) {
          if (e->kind == ExprKind::Call && e->global && e->global->kind == DeclKind::Function &&
              seen_fn.insert(e->global).second)
            stack.push_back(e->global);
          if (e->kind == ExprKind::Ident && e->ref == RefKind::Global &&
              e->global->kind == DeclKind::Var && seen_var.insert(e->global).second) {
            out.variables.push_back(e->global);
            out.first_uses.push_back(e->span);
          }
          if (e->kind == ExprKind::Call && e->builtin != Builtin::None &&
              builtin_def(e->builtin).stage != ShaderStage::None)
            out.stage_limited.push_back({.call = e});
        },
        [&](const Stmt* st) {
          if (st->kind == StmtKind::Discard) out.stage_limited.push_back({.discard = st});
        });
  }
  return out;
}

EntryPointUses entry_point_uses(const Module& m) {
  // Only functions that have a shader stage get an entry, keyed by their declaration.
  EntryPointUses uses;
  for (const Decl* d : m.decls)
    if (d->kind == DeclKind::Function && d->stage != ShaderStage::None)
      uses.emplace(d, static_use(m, d));
  return uses;
}

std::optional<Diagnostic> validate(const Module& m) { return validate(m, entry_point_uses(m)); }

// `uses` must hold an entry for every entry point in `m`, since each one is looked up with `at`.
std::optional<Diagnostic> validate(const Module& m, const EntryPointUses& uses) {
  for (const Decl* d : m.decls) {
    if (d->kind != DeclKind::Var) continue;
    // Layout problems point at the written type when there is one, otherwise at the name.
    const Span span = d->type_expr ? d->type_expr->span : d->name_span;
    if (d->space == AddressSpace::Uniform) QM_WGSL_CHECK(check_uniform_layout(d->type, span));
    if (d->space == AddressSpace::Storage) QM_WGSL_CHECK(check_storage_layout(d->type, span, true));
    if (d->type->kind == TypeKind::BindingArray && d->type->elem->kind == TypeKind::Texture &&
        (d->type->elem->texture == TextureKind::Multisampled2d ||
         d->type->elem->texture == TextureKind::DepthMultisampled2d))
      return fail(span, "binding arrays of multisampled textures are not supported");
  }
  // Entry points are checked only after every variable has passed its layout checks.
  for (const Decl* d : m.decls)
    if (d->kind == DeclKind::Function && d->stage != ShaderStage::None)
      QM_WGSL_CHECK(check_entry_point(d, uses.at(d)));
  // Aliasing is checked last, only once all other checks have passed.
  return check_aliasing(m);
}

}  // namespace qm_wgsl
