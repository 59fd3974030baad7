// The GLSL writer: one entry point of a checked module as Vulkan GLSL for libshaderc. The
// GLSL keeps WGSL's meaning where the languages differ: integer division and conversions have
// WGSL's defined results, indices are clamped, memory starts zeroed, buffers keep WGSL's
// layouts (or are refused), identifiers are escaped, and pointers into buffers, shared and
// private memory become specialised functions.
//
// Sections: names and helper functions; overrides and binding-array lengths; the writer;
// types, zero values and constants; buffer layouts; expressions; builtin functions;
// statements and functions; module-scope variables; the entry point; the library's face.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "platform/wgsl/builtins.hpp"
#include "platform/wgsl/translate.hpp"
#include "platform/wgsl/walk.hpp"

namespace qm_wgsl {
namespace {

// ---- names and helper functions -------------------------------------------------------------

struct Unsupported {
  std::string message;
};
[[noreturn]] void unsupported(std::string m) { throw Unsupported{std::move(m)}; }

// Identifiers get a prefix per kind and an injective escape of '_' and non-ASCII bytes, so
// no WGSL name can meet a GLSL keyword, a "gl_" name, a double underscore or another kind.
std::string rename(char prefix, std::string_view name) {
  std::string out(1, prefix);
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else if (c == '_')
      out += "_0";
    else
      out += fmt::format("_x{:02X}", c);
  }
  return out;
}

const Type* scalar_of(const Type* t) {
  return t->kind == TypeKind::Vector || t->kind == TypeKind::Matrix ? t->elem : t;
}

// WGSL's defined results for what GLSL leaves undefined or defines otherwise.
std::string make_helpers() {
  std::string s;
  for (int n = 1; n <= 4; ++n) {
    const std::string v = n == 1 ? "" : std::to_string(n);
    const std::string it = n == 1 ? "int" : "ivec" + v, ut = n == 1 ? "uint" : "uvec" + v,
                      ft = n == 1 ? "float" : "vec" + v;
    const std::string bt = n == 1 ? "bool" : "bvec" + v;
    auto sel = [&](const std::string& t, const std::string& f, const std::string& c) {
      return n == 1 ? "(" + c + " ? " + t + " : " + f + ")"
                    : "mix(" + f + ", " + t + ", " + c + ")";
    };
    auto eq = [&](const std::string& a, const std::string& b) {
      return n == 1 ? "(" + a + " == " + b + ")" : "equal(" + a + ", " + b + ")";
    };
    auto lor = [&](const std::string& a, const std::string& b) {
      return n == 1 ? "(" + a + " || " + b + ")"
                    : bt + "(uvec" + v + "(" + a + ") | uvec" + v + "(" + b + "))";
    };
    auto land = [&](const std::string& a, const std::string& b) {
      return n == 1 ? "(" + a + " && " + b + ")"
                    : bt + "(uvec" + v + "(" + a + ") & uvec" + v + "(" + b + "))";
    };
    const std::string ibad =
        lor(eq("b", it + "(0)"), land(eq("a", it + "(-2147483647 - 1)"), eq("b", it + "(-1)")));
    s += it + " qm_safe(" + it + " a, " + it + " b) { return " + sel(it + "(1)", "b", ibad) +
         "; }\n";
    s += ut + " qm_safe(" + ut + " a, " + ut + " b) { return " +
         sel(ut + "(1)", "b", eq("b", ut + "(0)")) + "; }\n";
    for (const std::string& t : {it, ut}) {
      s += t + " qm_div(" + t + " a, " + t + " b) { return a / qm_safe(a, b); }\n";
      s += t + " qm_rem(" + t + " a, " + t + " b) { " + t +
           " d = qm_safe(a, b); return a - (a / d) * d; }\n";
    }
    s += ft + " qm_fmod(" + ft + " a, " + ft + " b) { return a - b * trunc(a / b); }\n";
    s += it + " qm_f2i(" + ft + " x) { return " +
         sel(it + "(0)", it + "(clamp(x, " + ft + "(-2147483648.0), " + ft + "(2147483520.0)))",
             n == 1 ? "isnan(x)" : "isnan(x)") +
         "; }\n";
    s += ut + " qm_f2u(" + ft + " x) { return " +
         sel(ut + "(0)", ut + "(clamp(x, " + ft + "(0.0), " + ft + "(4294967040.0)))", "isnan(x)") +
         "; }\n";
    for (const std::string& t : {it, ut}) {
      // WGSL clamps the bit range into the value; GLSL leaves ranges past bit 31 undefined.
      s += t + " qm_extract_bits(" + t +
           " e, uint o, uint c) { uint oo = min(o, 32u); return bitfieldExtract(e, int(oo), "
           "int(min(c, 32u - oo))); }\n";
      s += t + " qm_insert_bits(" + t + " e, " + t +
           " n, uint o, uint c) { uint oo = min(o, 32u); return bitfieldInsert(e, n, int(oo), "
           "int(min(c, 32u - oo))); }\n";
    }
    // GLSL has no abs of unsigned integers (for which it is the identity), leaves the abs of
    // the most negative integer open (WGSL gives it back: the negation wraps), and has no dot of
    // integer vectors: a sum of products that wraps as WGSL's integer arithmetic does.
    s += ft + " qm_abs(" + ft + " x) { return abs(x); }\n";
    s += it + " qm_abs(" + it + " x) { return " +
         sel("-x", "x", n == 1 ? "x < 0" : "lessThan(x, " + it + "(0))") + "; }\n";
    s += ut + " qm_abs(" + ut + " x) { return x; }\n";
    if (n > 1) {
      s += "float qm_dot(" + ft + " a, " + ft + " b) { return dot(a, b); }\n";
      for (const auto& [t, st] :
           {std::pair{it, std::string("int")}, std::pair{ut, std::string("uint")}}) {
        std::string sum = "p.x + p.y";
        if (n > 2) sum += " + p.z";
        if (n > 3) sum += " + p.w";
        s +=
            st + " qm_dot(" + t + " a, " + t + " b) { " + t + " p = a * b; return " + sum + "; }\n";
      }
    }
    s += ft + " qm_smoothstep(" + ft + " lo, " + ft + " hi, " + ft + " x) { " + ft +
         " t = clamp((x - lo) / (hi - lo), " + ft + "(0.0), " + ft + "(1.0)); return t * t * (" +
         ft + "(3.0) - " + ft + "(2.0) * t); }\n";
  }
  // Rounding to f16 and back, through the half-float packing.
  s += "float qm_quantize(float x) { return unpackHalf2x16(packHalf2x16(vec2(x, 0.0))).x; }\n"
       "vec2 qm_quantize(vec2 x) { return unpackHalf2x16(packHalf2x16(x)); }\n"
       "vec3 qm_quantize(vec3 x) { return vec3(qm_quantize(x.xy), qm_quantize(x.z)); }\n"
       "vec4 qm_quantize(vec4 x) { return vec4(qm_quantize(x.xy), qm_quantize(x.zw)); }\n";
  // Four 8-bit integers in a u32, byte 0 the first component.
  s += "uint qm_pack4x8(uvec4 v) { uvec4 b = v & 0xffu; return b.x | (b.y << 8) | (b.z << 16) | "
       "(b.w << 24); }\n"
       "ivec4 qm_unpack4xI8(uint w) { int i = int(w); return ivec4(i << 24, i << 16, i << 8, i) >> "
       "24; }\n"
       "uvec4 qm_unpack4xU8(uint w) { return (uvec4(w) >> uvec4(0u, 8u, 16u, 24u)) & 0xffu; }\n"
       "int qm_dot4I8(uint a, uint b) { ivec4 p = qm_unpack4xI8(a) * qm_unpack4xI8(b); return p.x "
       "+ p.y + p.z + p.w; }\n"
       "uint qm_dot4U8(uint a, uint b) { uvec4 p = qm_unpack4xU8(a) * qm_unpack4xU8(b); return p.x "
       "+ p.y + p.z + p.w; }\n";
  return s;
}
const std::string kHelpers = make_helpers();

// ---- overrides and binding-array lengths ----------------------------------------------------

// Overrides are numbered in declaration order; override k takes specialization constants 2k
// (its value) and 2k + 1 (whether the pipeline gave it, when its default is computed).
int override_index(const Module& m, const Decl* d) {
  int k = 0;
  for (const Decl* x : m.decls) {
    if (x == d) return k;
    if (x->kind == DeclKind::Override) ++k;
  }
  return -1;
}
bool derived_default(const Decl* d) { return d->init && !d->init->value; }

// GLSL cannot pass a reference to a buffer, shared or private variable, so a function with
// such pointer parameters is written once per shape of its pointer arguments, with the
// arguments' dynamic indices as extra parameters.
bool by_path(const Param& p) {
  return p.type->kind == TypeKind::Ptr && p.type->space != AddressSpace::Function;
}
bool specialized(const Decl* f) { return std::any_of(f->params.begin(), f->params.end(), by_path); }
constexpr int kMaxOverrides = 1000;  // glslang takes constant ids below 2047
// Unsized binding arrays take the constant ids after the overrides', in declaration order.
constexpr uint32_t kFirstLengthId = 2 * kMaxOverrides;
constexpr uint32_t kMaxConstantId = 2046;
bool unsized_binding_array(const Decl* d) {
  return d->kind == DeclKind::Var && d->type && d->type->kind == TypeKind::BindingArray &&
         d->type->count == 0;
}
uint32_t length_id(const Module& m, const Decl* d) {
  uint32_t k = kFirstLengthId;
  for (const Decl* x : m.decls) {
    if (x == d) return k;
    if (unsized_binding_array(x)) ++k;
  }
  return k;
}

// The overrides an entry point reads: through its functions, its workgroup size, the
// initialisers of the private variables it reaches, the sizes of the workgroup arrays it reaches,
// and the defaults of the overrides it reads.
std::set<const Decl*> overrides_used(const Decl& entry) {
  std::set<const Decl*> used, fns, vars;
  std::function<void(const Expr*)> on_expr = [&](const Expr* x) {
    if (x->kind == ExprKind::Ident && x->ref == RefKind::Global &&
        x->global->kind == DeclKind::Var && vars.insert(x->global).second) {
      if (x->global->init) walk_expr(x->global->init, on_expr);
      if (x->global->type->is_override_sized()) walk_expr(x->global->type->count_expr, on_expr);
    }
    if (x->kind == ExprKind::Ident && x->ref == RefKind::Global &&
        x->global->kind == DeclKind::Override && used.insert(x->global).second && x->global->init)
      walk_expr(x->global->init, on_expr);
  };
  std::function<void(const Decl*)> visit = [&](const Decl* f) {
    if (!fns.insert(f).second) return;
    walk_stmt(
        f->body,
        [&](const Expr* x) {
          on_expr(x);
          if (x->kind == ExprKind::Call && x->global && x->global->kind == DeclKind::Function)
            visit(x->global);
        },
        [](const Stmt*) {});
  };
  visit(&entry);
  for (const Attribute& a : entry.attrs)
    if (a.name == "workgroup_size")
      for (const Expr* x : a.args) walk_expr(x, on_expr);
  return used;
}

// ---- the writer -----------------------------------------------------------------------------

class Writer {
 public:
  Writer(const Module& m, const Decl& entry) : m_(m), entry_(entry) {}
  std::string run();

 private:
  std::string type(const Type* t);
  std::string decl(const Type* t, const std::string& name);
  std::string zero(const Type* t);
  std::string constant(const Type* t, const Value& v, size_t& at);
  std::string expr(const Expr* e);
  std::string call(const Expr* e);
  std::string builtin(const Expr* e);
  std::string spelled(const BuiltinDef& b, const Expr* e, const std::vector<std::string>& a);
  std::string binary(const Expr* e);
  std::string operation(BinaryOp op, const Type* t, const Type* lt, const Type* rt,
                        const std::string& a, const std::string& b);
  std::string bounded_index(const Expr* e);
  std::string texture_call(const Expr* e, const std::vector<std::string>& a);
  std::string storage_texture_call(const Expr* e, const std::vector<std::string>& a);
  void stmt(const Stmt* s, int ind);
  void block(const Stmt* s, int ind);
  // A memory view as its root variable and the steps from it. Dynamic indices are GLSL
  // expressions already clamped; they are fixed where a pointer is formed (a let, a call).
  struct PathStep {
    enum Kind : uint8_t { Member, ConstIndex, DynIndex } kind;
    std::string text;
  };
  struct Path {
    std::string root;
    std::vector<PathStep> steps;
    const Decl* root_var = nullptr;  // the module-scope variable at the root, if any
    std::string render() const;
    std::string shape() const;  // the same with dynamic indices blanked
  };
  Path path_of(const Expr* e);
  std::optional<std::string> whole_block(const Expr* e);
  std::string load_block(const Type* t, const std::string& block);
  std::string const_value(const Expr* e, const std::optional<Value>& value_of_const,
                          const Expr* init);
  std::string index_text(const Type* bt, const std::string& base, const Expr* index);
  std::string override_count(const Type* t);
  std::string specialized_call(const Expr* e);
  Path fixed_path(const Expr* e, int ind, bool hoisted);
  std::vector<const LocalDecl*> read_by_continuing(const Stmt* loop);
  void function(const Decl* d, const std::map<const Param*, Path>& paths = {},
                const std::string& name = "", int dynamic = 0);
  void struct_decl(const Type* t);
  // GLSL lays buffer members out by std430 (storage) or std140 (uniform) and takes explicit
  // offsets only on a block's own members, so nested structs get padding members that put
  // every member at the offset WGSL gave it. A slot is a member index or a padding type.
  struct Slot {
    int member = -1;
    const char* pad = nullptr;
    bool operator==(const Slot&) const = default;
  };
  struct GlslLayout {
    uint64_t align = 4;
    uint64_t size = 0;
  };
  std::vector<Slot> struct_plan(const Type* st, bool std140);
  GlslLayout glsl_layout(const Type* t, bool std140);
  void mark_layouts(const Type* t, int layout);
  void check_block(const Decl* d, bool std140);
  std::string construct(const Type* st, const std::vector<std::string>& values);
  void global(const Decl* d);
  // the entry point
  struct IoValue {
    std::string builtin;  // empty when none
    std::optional<uint32_t> location;
    std::string interpolate;
    std::string sampling;
  };
  std::set<const Decl*> reached_variables() const;
  std::string overrides();
  std::string zero_workgroup_memory(const std::set<const Decl*>& reached);
  void functions();
  std::string entry_input(const Type* t, const std::vector<Attribute>* attrs, IoValue io,
                          const std::string& label);
  std::vector<std::string> entry_arguments();
  std::string entry_output(const Type* t, const std::string& value, const IoValue& io,
                           const std::string& label);
  std::string entry_call();
  std::string preamble();
  std::string name_of(const Expr* e);
  void line(int ind, const std::string& text) {
    body_ += std::string(static_cast<size_t>(ind) * 2, ' ') + text + "\n";
  }

  const Module& m_;
  const Decl& entry_;
  std::string head_, structs_, globals_, temps_, helpers_, body_;
  std::set<const Type*> structs_done_;
  std::map<const Type*, int>
      struct_layouts_;  // bit 1: in a storage block, bit 2: in a uniform block
  std::map<const Type*, std::vector<Slot>> struct_slots_;
  std::map<const LocalDecl*, Path> pointer_lets_;
  // Loop-body declarations the continuing block reads: their names, and the declarations
  // written before the body.
  std::map<const LocalDecl*, std::string> hoisted_;
  std::vector<std::string> hoisted_declarations_;
  std::map<const Param*, Path> param_paths_;
  std::map<std::string, std::string> specializations_;  // function and argument shapes -> GLSL name
  int temp_ = 0;
  std::vector<bool> breakable_is_switch_;
  bool uses_binding_arrays_ = false;
};

// ---- types, zero values and constants -------------------------------------------------------

std::string scalar_name(const Type* t) {
  switch (t->kind) {
    case TypeKind::Bool: return "bool";
    case TypeKind::I32:
    case TypeKind::AbstractInt: return "int";
    case TypeKind::U32: return "uint";
    case TypeKind::F32:
    case TypeKind::AbstractFloat: return "float";
    default: unsupported(fmt::format("type {} has no scalar form", type_name(t)));
  }
}
std::string vec_prefix(const Type* s) {
  switch (s->kind) {
    case TypeKind::Bool: return "b";
    case TypeKind::I32:
    case TypeKind::AbstractInt: return "i";
    case TypeKind::U32: return "u";
    default: return "";
  }
}

std::string Writer::type(const Type* t) {
  switch (t->kind) {
    case TypeKind::Void: return "void";
    case TypeKind::Bool:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::AbstractInt:
    case TypeKind::AbstractFloat: return scalar_name(t);
    case TypeKind::Vector: return fmt::format("{}vec{}", vec_prefix(t->elem), t->width);
    case TypeKind::Matrix: return fmt::format("mat{}x{}", t->width, t->rows);
    case TypeKind::Atomic: return scalar_name(t->elem);
    case TypeKind::Array: {
      // GLSL names the outermost size first: WGSL's array<array<T, N>, M> is T[M][N].
      std::string sizes;
      const Type* elem = t;
      for (; elem->kind == TypeKind::Array; elem = elem->elem)
        sizes += elem->count        ? fmt::format("[{}]", elem->count)
                 : elem->count_expr ? "[" + override_count(elem) + "]"
                                    : "[]";
      return type(elem) + sizes;
    }
    case TypeKind::Struct: struct_decl(t); return rename('s', t->name);
    case TypeKind::Sampler: return t->comparison ? "samplerShadow" : "sampler";
    case TypeKind::BindingArray:
      if (t->elem->kind == TypeKind::Texture && is_storage(t->elem->texture))
        unsupported("binding arrays of storage textures");
      uses_binding_arrays_ = true;
      return type(t->elem) + (t->count ? fmt::format("[{}]", t->count) : "[]");
    case TypeKind::Texture: {
      const std::string p = t->elem ? vec_prefix(t->elem) : "";
      switch (t->texture) {
        case TextureKind::T1d: return p + "texture1D";
        case TextureKind::T2d: return p + "texture2D";
        case TextureKind::T2dArray: return p + "texture2DArray";
        case TextureKind::Cube: return p + "textureCube";
        case TextureKind::CubeArray: return p + "textureCubeArray";
        case TextureKind::T3d: return p + "texture3D";
        case TextureKind::Multisampled2d: return p + "texture2DMS";
        case TextureKind::Depth2d: return "texture2D";
        case TextureKind::Depth2dArray: return "texture2DArray";
        case TextureKind::DepthCube: return "textureCube";
        case TextureKind::DepthMultisampled2d: return "texture2DMS";
        case TextureKind::Storage2d: return p + "image2D";
        case TextureKind::Storage2dArray: return p + "image2DArray";
        case TextureKind::Storage3d: return p + "image3D";
      }
      break;
    }
    default: break;
  }
  unsupported(fmt::format("type {} is not supported by the translator", type_name(t)));
}

std::string Writer::decl(const Type* t, const std::string& name) {
  // GLSL puts array sizes after the name for declarations; the type() form works as well.
  return type(t) + " " + name;
}

std::string Writer::zero(const Type* t) {
  switch (t->kind) {
    case TypeKind::Bool: return "false";
    case TypeKind::I32:
    case TypeKind::AbstractInt: return "0";
    case TypeKind::U32: return "0u";
    case TypeKind::F32:
    case TypeKind::AbstractFloat: return "0.0";
    case TypeKind::Atomic: return zero(t->elem);
    case TypeKind::Vector:
    case TypeKind::Matrix: return type(t) + "(" + zero(t->elem) + ")";
    case TypeKind::Array: {
      std::string s = type(t) + "(";
      for (uint64_t i = 0; i < t->count; ++i) s += (i ? ", " : "") + zero(t->elem);
      return s + ")";
    }
    case TypeKind::Struct: {
      std::vector<std::string> values;
      for (const auto& mb : t->members) values.push_back(zero(mb.type));
      return construct(t, values);
    }
    default: unsupported(fmt::format("type {} has no zero value", type_name(t)));
  }
}

std::string float_literal(double f) {
  if (std::isnan(f)) return "uintBitsToFloat(0x7fc00000u)";
  if (std::isinf(f)) return f > 0 ? "uintBitsToFloat(0x7f800000u)" : "uintBitsToFloat(0xff800000u)";
  return fmt::format("uintBitsToFloat({:#x}u)", std::bit_cast<uint32_t>(static_cast<float>(f)));
}

std::string Writer::constant(const Type* t, const Value& v, size_t& at) {
  switch (t->kind) {
    case TypeKind::Bool: return v.c[at++].b ? "true" : "false";
    case TypeKind::I32:
    case TypeKind::AbstractInt: {
      const int32_t i = static_cast<int32_t>(v.c[at++].i);
      return i == INT32_MIN ? "(-2147483647 - 1)" : fmt::format("{}", i);
    }
    case TypeKind::U32: return fmt::format("{}u", static_cast<uint32_t>(v.c[at++].i));
    case TypeKind::F32:
    case TypeKind::AbstractFloat: return float_literal(v.c[at++].f);
    default: break;
  }
  std::string s = type(t) + "(";
  auto part = [&](const Type* et, size_t i) { s += (i ? ", " : "") + constant(et, v, at); };
  if (t->kind == TypeKind::Vector)
    for (uint32_t i = 0; i < t->width; ++i) part(t->elem, i);
  else if (t->kind == TypeKind::Matrix)
    for (uint32_t i = 0; i < t->width * t->rows; ++i) part(t->elem, i);
  else if (t->kind == TypeKind::Array)
    for (uint64_t i = 0; i < t->count; ++i) part(t->elem, i);
  else if (t->kind == TypeKind::Struct) {
    std::vector<std::string> values;
    for (const auto& mb : t->members) values.push_back(constant(mb.type, v, at));
    return construct(t, values);
  } else
    unsupported(fmt::format("constant of type {}", type_name(t)));
  return s + ")";
}

// ---- buffer layouts -------------------------------------------------------------------------

uint64_t round_up_to(uint64_t align, uint64_t n) { return (n + align - 1) / align * align; }

Writer::GlslLayout Writer::glsl_layout(const Type* t, bool std140) {
  switch (t->kind) {
    case TypeKind::Bool:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Atomic: return {4, 4};
    case TypeKind::Vector: return {t->width == 2 ? 8u : 16u, 4ull * t->width};
    case TypeKind::Matrix: {
      // Columns are laid out like an array of column vectors.
      const uint64_t align = std140 ? 16 : (t->rows == 2 ? 8 : 16);
      const uint64_t stride = round_up_to(align, 4ull * t->rows);
      if (stride != round_up_to(align_of(t), 4ull * t->rows))
        unsupported(fmt::format("{} has {}-byte columns in WGSL, which {} cannot express",
                                type_name(t), round_up_to(align_of(t), 4ull * t->rows),
                                std140 ? "a uniform buffer's std140 layout" : "std430"));
      return {align, t->width * stride};
    }
    case TypeKind::Array: {
      const GlslLayout e = glsl_layout(t->elem, std140);
      const uint64_t align = std140 ? std::max<uint64_t>(e.align, 16) : e.align;
      const uint64_t stride = round_up_to(align, e.size);
      const uint64_t wgsl_stride = round_up_to(align_of(t->elem), size_of(t->elem));
      if (stride != wgsl_stride)
        unsupported(fmt::format("{} has an element stride of {} bytes, which {} cannot express",
                                type_name(t), wgsl_stride,
                                std140 ? "a uniform buffer's std140 layout" : "std430"));
      return {align, (t->count ? t->count : 1) * stride};
    }
    case TypeKind::Struct: {
      uint64_t align = std140 ? 16 : 4, end = 0;
      for (const Slot& sl : struct_plan(t, std140)) {
        const GlslLayout l =
            sl.member >= 0 ? glsl_layout(t->members[static_cast<size_t>(sl.member)].type, std140)
                           : GlslLayout{std::string_view(sl.pad) == "uvec4" ? 16u : 4u,
                                        std::string_view(sl.pad) == "uvec4" ? 16u : 4u};
        end = round_up_to(l.align, end) + l.size;
        align = std::max(align, l.align);
      }
      return {align, round_up_to(align, end)};
    }
    default: unsupported(fmt::format("type {} cannot be in a buffer", type_name(t)));
  }
}

std::vector<Writer::Slot> Writer::struct_plan(const Type* st, bool std140) {
  std::vector<Slot> slots;
  uint64_t cur = 0;
  const bool wide_pads =
      st->struct_align >= 16;  // a uvec4 pad must not raise the struct's alignment
  auto pad = [&](uint64_t to) {
    if ((to - cur) % 4 != 0)
      unsupported(fmt::format("struct {} has a gap of {} bytes that no padding member fills",
                              st->name, to - cur));
    while (cur < to) {
      const bool wide = wide_pads && cur % 16 == 0 && to - cur >= 16;
      slots.push_back({-1, wide ? "uvec4" : "uint"});
      cur += wide ? 16 : 4;
    }
  };
  for (size_t i = 0; i < st->members.size(); ++i) {
    const auto& mb = st->members[i];
    const GlslLayout l = glsl_layout(mb.type, std140);
    if (mb.offset < cur || mb.offset % l.align != 0)
      unsupported(fmt::format("member {} of struct {} is at offset {}, where {} cannot place it",
                              mb.name, st->name, mb.offset,
                              std140 ? "a uniform buffer's std140 layout" : "std430"));
    pad(mb.offset);
    slots.push_back({static_cast<int>(i), nullptr});
    cur = mb.offset + l.size;
  }
  // Trailing padding makes the size (and so an array's stride) WGSL's, unless a runtime-sized
  // array ends the struct.
  const bool runtime_tail = !st->members.empty() &&
                            st->members.back().type->kind == TypeKind::Array &&
                            st->members.back().type->count == 0;
  if (!runtime_tail && cur <= st->struct_size) pad(st->struct_size);
  return slots;
}

void Writer::mark_layouts(const Type* t, int layout) {
  if (t->kind == TypeKind::Array || t->kind == TypeKind::Atomic)
    return mark_layouts(t->elem, layout);
  if (t->kind != TypeKind::Struct) return;
  int& bits = struct_layouts_[t];
  if ((bits & layout) == layout) return;
  bits |= layout;
  for (const auto& mb : t->members) mark_layouts(mb.type, layout);
}

// A block's own members take explicit offsets; what GLSL cannot place as WGSL does is refused
// here rather than compiled into a silently different layout.
void Writer::check_block(const Decl* d, bool std140) {
  const Type* t = d->type;
  if (t->kind != TypeKind::Struct) {
    const GlslLayout l = glsl_layout(t, std140);
    if (t->kind == TypeKind::Array && t->count == 0) return;
    if (l.size != size_of(t))
      unsupported(fmt::format("{} takes {} bytes in {} but {} in WGSL", type_name(t), l.size,
                              std140 ? "std140" : "std430", size_of(t)));
    return;
  }
  uint64_t cur = 0;
  for (const auto& mb : t->members) {
    const GlslLayout l = glsl_layout(mb.type, std140);
    if (mb.offset < cur || mb.offset % l.align != 0)
      unsupported(fmt::format("member {} of {} is at offset {}, where {} cannot place it", mb.name,
                              d->name, mb.offset,
                              std140 ? "a uniform buffer's std140 layout" : "std430"));
    cur = mb.offset + l.size;
  }
}

void Writer::struct_decl(const Type* t) {
  if (structs_done_.contains(t)) return;
  structs_done_.insert(t);
  const int layouts = struct_layouts_.contains(t) ? struct_layouts_.at(t) : 0;
  std::vector<Slot> slots = struct_plan(t, layouts == 2);
  if (layouts == 3 && struct_plan(t, true) != slots)
    unsupported(
        fmt::format("struct {} is laid out differently in uniform and storage buffers", t->name));
  std::string s = "struct " + rename('s', t->name) + " {\n";
  int pads = 0;
  for (const Slot& sl : slots) {
    if (sl.member < 0) {
      s += fmt::format("  {} qm_pad{};\n", sl.pad, pads++);
      continue;
    }
    const auto& mb = t->members[static_cast<size_t>(sl.member)];
    std::string mt = type(mb.type);  // declares nested structs first
    s += "  " + mt + " " + rename('m', mb.name) + ";\n";
  }
  struct_slots_[t] = std::move(slots);
  structs_ += s + "};\n";
}

std::string Writer::construct(const Type* st, const std::vector<std::string>& values) {
  const std::string name = type(st);
  std::vector<std::string> args;
  for (const Slot& sl : struct_slots_.at(st))
    args.push_back(sl.member >= 0 ? values[static_cast<size_t>(sl.member)]
                                  : std::string(sl.pad) + "(0u)");
  return name + "(" + fmt::format("{}", fmt::join(args, ", ")) + ")";
}

// ---- expressions ----------------------------------------------------------------------------

std::string Writer::binary(const Expr* e) {
  const std::string a = expr(e->lhs), b = expr(e->rhs);
  return operation(e->binary, e->type, e->lhs->type, e->rhs->type, a, b);
}

// `a op b` for operands of types `lt` and `rt` and a result of type `t`, with WGSL's defined
// results where GLSL's differ.
std::string Writer::operation(BinaryOp bop, const Type* t, const Type* lt, const Type* rt,
                              const std::string& a, const std::string& b) {
  const Type* st = scalar_of(lt->kind == TypeKind::Ptr ? lt->elem : lt);
  const std::string op(spelling(bop));
  const bool integer = st->kind == TypeKind::I32 || st->kind == TypeKind::U32;
  switch (bop) {
    case BinaryOp::Div:
    case BinaryOp::Mod: {
      const std::string tn = type(t);
      if (!integer) {
        if (bop == BinaryOp::Div) return "(" + a + " / " + b + ")";
        return fmt::format("qm_fmod({}({}), {}({}))", tn, a, tn, b);
      }
      return fmt::format("qm_{}({}({}), {}({}))", bop == BinaryOp::Div ? "div" : "rem", tn, a, tn,
                         b);
    }
    case BinaryOp::Shl:
    case BinaryOp::Shr: {
      const std::string mask =
          rt->kind == TypeKind::Vector ? fmt::format("uvec{}(31u)", rt->width) : "31u";
      return fmt::format("({} {} ({} & {}))", a, op, b, mask);
    }
    case BinaryOp::And:
    case BinaryOp::Or: {
      const char* o = bop == BinaryOp::And ? "&" : "|";
      if (st->kind == TypeKind::Bool && t->kind == TypeKind::Vector)
        return fmt::format("bvec{0}(uvec{0}({1}) {2} uvec{0}({3}))", t->width, a, o, b);
      if (st->kind == TypeKind::Bool) return fmt::format("bool(uint({}) {} uint({}))", a, o, b);
      return "(" + a + " " + op + " " + b + ")";
    }
    case BinaryOp::Eq:
    case BinaryOp::Ne:
    case BinaryOp::Lt:
    case BinaryOp::Le:
    case BinaryOp::Gt:
    case BinaryOp::Ge:
      if (t->kind == TypeKind::Vector) {
        static const std::map<BinaryOp, const char*> fn = {
            {BinaryOp::Eq, "equal"},       {BinaryOp::Ne, "notEqual"},
            {BinaryOp::Lt, "lessThan"},    {BinaryOp::Le, "lessThanEqual"},
            {BinaryOp::Gt, "greaterThan"}, {BinaryOp::Ge, "greaterThanEqual"}};
        return fmt::format("{}({}, {})", fn.at(bop), a, b);
      }
      return "(" + a + " " + op + " " + b + ")";
    case BinaryOp::Xor:
      if (st->kind == TypeKind::Bool)
        return t->kind == TypeKind::Vector ? fmt::format("notEqual({}, {})", a, b)
                                           : "(" + a + " != " + b + ")";
      return "(" + a + " ^ " + b + ")";
    default: return "(" + a + " " + op + " " + b + ")";
  }
}

std::string Writer::name_of(const Expr* e) {
  switch (e->ref) {
    case RefKind::Global: {
      const Decl* g = e->global;
      if (g->kind == DeclKind::Override) {
        const int k = override_index(m_, g);
        return derived_default(g) ? rename('g', g->name) : fmt::format("qm_ov{}", 2 * k);
      }
      const bool wrapped =
          (g->space == AddressSpace::Storage || g->space == AddressSpace::Uniform) &&
          g->type->kind != TypeKind::Struct;
      return rename('g', g->name) + (wrapped ? ".v" : "");
    }
    case RefKind::Param:
      if (auto it = param_paths_.find(e->param); it != param_paths_.end())
        return it->second.render();
      return rename('l', e->param->name);
    case RefKind::Local:
      if (auto it = pointer_lets_.find(e->local); it != pointer_lets_.end())
        return it->second.render();
      if (auto it = hoisted_.find(e->local); it != hoisted_.end()) return it->second;
      return rename('l', e->local->name);
    default: unsupported(fmt::format("name {}", e->name));
  }
}

std::string Writer::index_text(const Type* bt, const std::string& base, const Expr* index) {
  const std::string i = expr(index);
  if (bt->kind == TypeKind::BindingArray) unsupported("a pointer into a binding array");
  if (bt->is_override_sized())
    return fmt::format("min(uint({}), uint({}) - 1u)", i, override_count(bt));
  const uint64_t count = bt->kind == TypeKind::Array ? bt->count : bt->width;
  if (count == 0) return fmt::format("min(uint({1}), uint({0}.length()) - 1u)", base, i);
  return fmt::format("min(uint({}), {}u)", i, count - 1);
}

std::string Writer::Path::render() const {
  std::string s = root;
  for (const PathStep& st : steps) s += st.kind == PathStep::Member ? st.text : "[" + st.text + "]";
  return s;
}

std::string Writer::Path::shape() const {
  std::string s = root;
  for (const PathStep& st : steps)
    s += st.kind == PathStep::Member       ? st.text
         : st.kind == PathStep::ConstIndex ? "[" + st.text + "]"
                                           : "[#]";
  return s;
}

Writer::Path Writer::path_of(const Expr* e) {
  switch (e->kind) {
    case ExprKind::Unary:
      if (e->unary == UnaryOp::AddressOf || e->unary == UnaryOp::Deref) return path_of(e->lhs);
      break;
    case ExprKind::Ident:
      if (e->ref == RefKind::Param) {
        if (auto it = param_paths_.find(e->param); it != param_paths_.end()) return it->second;
      } else if (e->ref == RefKind::Local) {
        if (auto it = pointer_lets_.find(e->local); it != pointer_lets_.end()) return it->second;
      }
      return {name_of(e), {}, e->ref == RefKind::Global ? e->global : nullptr};
    case ExprKind::Member: {
      const Type* bt = e->lhs->type->kind == TypeKind::Ptr ? e->lhs->type->elem : e->lhs->type;
      Path p = path_of(e->lhs);
      if (bt->kind == TypeKind::Struct) {
        p.steps.push_back(
            {PathStep::Member,
             "." + rename('m', bt->members[static_cast<size_t>(e->member_index)].name)});
      } else {
        static const char xyzw[] = "xyzw";
        std::string sw = ".";
        for (uint32_t c : e->swizzle) sw += xyzw[c];
        p.steps.push_back({PathStep::Member, sw});
      }
      return p;
    }
    case ExprKind::Index: {
      const Type* bt = e->lhs->type->kind == TypeKind::Ptr ? e->lhs->type->elem : e->lhs->type;
      Path p = path_of(e->lhs);
      if (e->rhs->value)
        p.steps.push_back({PathStep::ConstIndex,
                           fmt::format("{}", static_cast<uint32_t>(e->rhs->value->c[0].i))});
      else
        p.steps.push_back({PathStep::DynIndex, index_text(bt, p.render(), e->rhs)});
      return p;
    }
    default: break;
  }
  return {"(" + expr(e) + ")", {}};
}

// The element count of an override-sized array as a specialization-constant expression, which
// GLSL takes as an array size: operations glslang can make constants of, on overrides with
// literal defaults and on constants.
std::string Writer::override_count(const Type* t) {
  walk_expr(t->count_expr, [&](const Expr* x) {
    const bool plain_override = x->kind == ExprKind::Ident && x->ref == RefKind::Global &&
                                x->global->kind == DeclKind::Override &&
                                !derived_default(x->global);
    const bool operation =
        x->kind == ExprKind::Binary &&
        (x->binary == BinaryOp::Add || x->binary == BinaryOp::Sub || x->binary == BinaryOp::Mul ||
         x->binary == BinaryOp::And || x->binary == BinaryOp::Or || x->binary == BinaryOp::Xor ||
         x->binary == BinaryOp::Shl || x->binary == BinaryOp::Shr);
    if (!x->value && !plain_override && !operation)
      unsupported(fmt::format(
          "the element count of {} (only sums, differences, products and bit operations of "
          "overrides with constant defaults can size a workgroup array)",
          type_name(t)));
  });
  return expr(t->count_expr);
}

// Indices are clamped into the array, vector or matrix, so every access stays inside.
std::string Writer::bounded_index(const Expr* e) {
  const Expr* base = e->lhs;
  const Type* bt = base->type->kind == TypeKind::Ptr ? base->type->elem : base->type;
  const std::string b = expr(base);
  if (e->rhs->value && !(bt->kind == TypeKind::BindingArray && bt->count == 0))
    return fmt::format("{}[{}]", b, static_cast<uint32_t>(e->rhs->value->c[0].i));
  const std::string i = expr(e->rhs);
  uint64_t count = bt->kind == TypeKind::Array ? bt->count : bt->width;
  // Binding arrays are indexed non-uniformly (the device feature the GPU layer asks for); an
  // unsized one is clamped to the length its pipeline gives.
  if (bt->kind == TypeKind::BindingArray && bt->count == 0) {
    if (base->kind != ExprKind::Ident || base->ref != RefKind::Global)
      unsupported("an unsized binding array that is not named directly");
    return fmt::format("{}[nonuniformEXT(min(uint({}), qm_len{} - 1u))]", b, i,
                       length_id(m_, base->global));
  }
  if (bt->kind == TypeKind::BindingArray)
    return fmt::format("{}[nonuniformEXT(min(uint({}), {}u))]", b, i, bt->count - 1);
  if (bt->is_override_sized())
    return fmt::format("{}[min(uint({}), uint({}) - 1u)]", b, i, override_count(bt));
  if (count == 0) return fmt::format("{0}[min(uint({1}), uint({0}.length()) - 1u)]", b, i);
  return fmt::format("{}[min(uint({}), {}u)]", b, i, count - 1);
}

bool is_block(const Decl* d) {
  return d && d->kind == DeclKind::Var &&
         (d->space == AddressSpace::Storage || d->space == AddressSpace::Uniform) &&
         d->type->kind == TypeKind::Struct;
}

// The GLSL name of the buffer whose whole struct `e` loads or stores, if it does. GLSL cannot
// use a block as a value, so such loads and stores go member by member.
std::optional<std::string> Writer::whole_block(const Expr* e) {
  if (e->type->kind != TypeKind::Struct) return std::nullopt;
  if (e->kind == ExprKind::Ident && e->ref == RefKind::Global && is_block(e->global))
    return name_of(e);
  if (e->kind != ExprKind::Unary || e->unary != UnaryOp::Deref) return std::nullopt;
  const Expr* x = e->lhs;
  while (x->kind == ExprKind::Unary &&
         (x->unary == UnaryOp::AddressOf || x->unary == UnaryOp::Deref))
    x = x->lhs;
  if (x->kind != ExprKind::Ident) return std::nullopt;
  const Path* path = nullptr;
  if (x->ref == RefKind::Param) {
    if (auto it = param_paths_.find(x->param); it != param_paths_.end()) path = &it->second;
  } else if (x->ref == RefKind::Local) {
    if (auto it = pointer_lets_.find(x->local); it != pointer_lets_.end()) path = &it->second;
  } else if (x->ref == RefKind::Global && is_block(x->global)) {
    return name_of(x);
  }
  if (path && path->steps.empty() && is_block(path->root_var)) return path->root;
  return std::nullopt;
}

// A buffer's whole struct as a value, built from its members (nested structs and arrays in a
// block are plain values already).
std::string Writer::load_block(const Type* t, const std::string& block) {
  std::vector<std::string> members;
  for (const auto& mb : t->members) members.push_back(block + "." + rename('m', mb.name));
  return construct(t, members);
}

// A const the identifier `e` names: its value, or where the evaluator left that to run time,
// its initializer, in the const's type.
std::string Writer::const_value(const Expr* e, const std::optional<Value>& value_of_const,
                                const Expr* init) {
  const Type* t =
      e->type->is_abstract() ? const_cast<TypeTable&>(m_.types).concretize(e->type) : e->type;
  if (value_of_const) {
    size_t at = 0;
    return constant(t, *value_of_const, at);
  }
  const std::string value = expr(init);
  if (t->kind == TypeKind::Struct || t->kind == TypeKind::Array) return value;
  return type(t) + "(" + value + ")";
}

std::string Writer::expr(const Expr* e) {
  if (e->value && e->kind != ExprKind::Ident) {
    size_t at = 0;
    const Type* t =
        e->type->is_abstract() ? const_cast<TypeTable&>(m_.types).concretize(e->type) : e->type;
    return constant(t, *e->value, at);
  }
  if (e->value && e->ref != RefKind::Global && e->ref != RefKind::Local) {
    size_t at = 0;
    return constant(e->type, *e->value, at);
  }
  if (e->value && e->kind == ExprKind::Ident) {
    // A const: its value, in its concrete type.
    size_t at = 0;
    const Type* t =
        e->type->is_abstract() ? const_cast<TypeTable&>(m_.types).concretize(e->type) : e->type;
    return constant(t, *e->value, at);
  }
  if (const auto block = whole_block(e)) return load_block(e->type, *block);
  switch (e->kind) {
    case ExprKind::Literal: unsupported("literal without value");
    case ExprKind::Ident:
      if (e->ref == RefKind::Global && e->global->kind == DeclKind::Const)
        return const_value(e, e->global->value, e->global->init);
      if (e->ref == RefKind::Local && e->local->kind == LocalKind::Const)
        return const_value(e, e->local->value, e->local->init);
      return name_of(e);
    case ExprKind::Index: return bounded_index(e);
    case ExprKind::Member: {
      const Type* bt = e->lhs->type->kind == TypeKind::Ptr ? e->lhs->type->elem : e->lhs->type;
      // A member of a whole buffer reads just that member.
      const auto block = whole_block(e->lhs);
      const std::string b = block ? *block : expr(e->lhs);
      if (bt->kind == TypeKind::Struct)
        return b + "." + rename('m', bt->members[static_cast<size_t>(e->member_index)].name);
      static const char xyzw[] = "xyzw";
      std::string sw;
      for (uint32_t c : e->swizzle) sw += xyzw[c];
      return b + "." + sw;
    }
    case ExprKind::Unary:
      switch (e->unary) {
        case UnaryOp::Neg: return "(-" + expr(e->lhs) + ")";
        case UnaryOp::Not:
          return e->type->kind == TypeKind::Vector ? "not(" + expr(e->lhs) + ")"
                                                   : "(!" + expr(e->lhs) + ")";
        case UnaryOp::BitNot: return "(~" + expr(e->lhs) + ")";
        case UnaryOp::Deref:
        case UnaryOp::AddressOf: return expr(e->lhs);
      }
      break;
    case ExprKind::Binary:
      if (e->binary == BinaryOp::LogicalAnd)
        return "(" + expr(e->lhs) + " && " + expr(e->rhs) + ")";
      if (e->binary == BinaryOp::LogicalOr) return "(" + expr(e->lhs) + " || " + expr(e->rhs) + ")";
      return binary(e);
    case ExprKind::Call: return call(e);
  }
  unsupported("expression");
}

std::string Writer::call(const Expr* e) {
  std::vector<std::string> args;
  if (e->global && e->global->kind == DeclKind::Function) {
    if (specialized(e->global)) return specialized_call(e);
    for (const Expr* a : e->args) args.push_back(expr(a));
    return rename('f', e->global->name) + "(" + fmt::format("{}", fmt::join(args, ", ")) + ")";
  }
  if (e->named_type && e->builtin == Builtin::None) {
    const Type* t = e->named_type;
    if (e->args.empty()) return zero(t);
    for (const Expr* a : e->args) args.push_back(expr(a));
    if (t->kind == TypeKind::Struct) return construct(t, args);
    const Type* from = e->args[0]->type;
    // Float to integer conversions saturate, and NaN gives zero.
    if (e->args.size() == 1 &&
        (t->kind == TypeKind::I32 || t->kind == TypeKind::U32 || t->kind == TypeKind::Vector) &&
        scalar_of(from)->kind == TypeKind::F32 &&
        (scalar_of(t)->kind == TypeKind::I32 || scalar_of(t)->kind == TypeKind::U32)) {
      return fmt::format("qm_f2{}({})", scalar_of(t)->kind == TypeKind::I32 ? "i" : "u", args[0]);
    }
    return type(t) + "(" + fmt::format("{}", fmt::join(args, ", ")) + ")";
  }
  return builtin(e);
}

// ---- builtin functions ----------------------------------------------------------------------

// A builtin call by its row's GLSL spelling: a function name, or a pattern of the arguments
// ({0}..{3}), the result's type ({t}) and the unsigned type of the result's shape ({u}).
std::string Writer::spelled(const BuiltinDef& b, const Expr* e, const std::vector<std::string>& a) {
  if (b.glsl.find('(') == std::string_view::npos)
    return fmt::format("{}({})", b.glsl, fmt::join(a, ", "));
  auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
  const bool typed = b.glsl.find("{t}") != std::string_view::npos;
  const std::string t = typed ? type(e->type) : "";
  const std::string u =
      e->type->kind == TypeKind::Vector ? fmt::format("uvec{}", e->type->width) : "uint";
  return fmt::format(fmt::runtime(b.glsl), arg(0), arg(1), arg(2), arg(3), fmt::arg("t", t),
                     fmt::arg("u", u));
}

std::string Writer::builtin(const Expr* e) {
  const BuiltinDef& b = builtin_def(e->builtin);
  std::vector<std::string> a;
  for (const Expr* x : e->args) a.push_back(expr(x));
  switch (b.id) {
    case Builtin::Select:
      // A call, unlike `?:`, evaluates both arms (and in WGSL's order) as WGSL's select does.
      if (e->type->kind == TypeKind::Vector && e->args[2]->type->kind != TypeKind::Vector)
        return fmt::format("mix({}, {}, bvec{}({}))", a[0], a[1], e->type->width, a[2]);
      return fmt::format("mix({}, {}, {})", a[0], a[1], a[2]);
    case Builtin::All:
    case Builtin::Any: return e->args[0]->type->kind == TypeKind::Vector ? spelled(b, e, a) : a[0];
    case Builtin::Modf:
    case Builtin::Frexp: {
      // GLSL returns the second part through an out parameter.
      const StructMemberInfo& first = e->type->members[0];
      const StructMemberInfo& second = e->type->members[1];
      const int k = temp_++;
      temps_ += decl(first.type, fmt::format("qm_fr{}", k)) + ";\n" +
                decl(second.type, fmt::format("qm_pt{}", k)) + ";\n";
      return fmt::format(
          "(qm_fr{0} = {1}({2}, qm_pt{0}), {3})", k, b.glsl, a[0],
          construct(e->type, {fmt::format("qm_fr{}", k), fmt::format("qm_pt{}", k)}));
    }
    case Builtin::Bitcast: {
      const Type* to = scalar_of(e->type);
      const Type* from = scalar_of(e->args[0]->type);
      if (to->kind == from->kind) return a[0];
      if (to->kind == TypeKind::F32)
        return fmt::format("{}BitsToFloat({})", from->kind == TypeKind::I32 ? "int" : "uint", a[0]);
      if (from->kind == TypeKind::F32)
        return fmt::format("floatBitsTo{}({})", to->kind == TypeKind::I32 ? "Int" : "Uint", a[0]);
      return type(e->type) + "(" + a[0] + ")";
    }
    case Builtin::AtomicLoad: return fmt::format("atomicAdd({}, {})", a[0], zero(e->type));
    case Builtin::AtomicCompareExchangeWeak: {
      // Never fails spuriously; the comparand is evaluated once, before the exchange.
      const Type* st = e->type->members[0].type;
      const int k = temp_++;
      temps_ += fmt::format("{0} qm_cmp{1};\n{0} qm_old{1};\n", type(st), k);
      return fmt::format("(qm_cmp{1} = {2}, qm_old{1} = atomicCompSwap({0}, qm_cmp{1}, {3}), {4})",
                         a[0], k, a[1], a[2],
                         construct(e->type, {fmt::format("qm_old{}", k),
                                             fmt::format("qm_old{0} == qm_cmp{0}", k)}));
    }
    case Builtin::WorkgroupUniformLoad: {
      // The value every invocation reads between two workgroup barriers.
      const int k = temp_++;
      temps_ += decl(e->type, fmt::format("qm_wul{}", k)) + ";\n";
      const std::string value = e->args[0]->type->elem->kind == TypeKind::Atomic
                                    ? fmt::format("atomicAdd({}, {})", a[0], zero(e->type))
                                    : a[0];
      return fmt::format("(barrier(), qm_wul{0} = {1}, barrier(), qm_wul{0})", k, value);
    }
    default: break;
  }
  if (b.family == BuiltinFamily::Texture) return texture_call(e, a);
  if (b.glsl.empty())
    unsupported(fmt::format("builtin function {} is not supported by the translator", b.name));
  return spelled(b, e, a);
}

// The arguments a sampling function takes after its coordinates (and array layer).
size_t sampling_extras(Builtin id) {
  switch (id) {
    case Builtin::TextureSampleGrad: return 2;
    case Builtin::TextureSampleBias:
    case Builtin::TextureSampleLevel:
    case Builtin::TextureSampleCompare:
    case Builtin::TextureSampleCompareLevel:
    case Builtin::TextureGatherCompare: return 1;
    default: return 0;
  }
}

// Textures and samplers stay separate in GLSL and are combined at each use.
std::string Writer::texture_call(const Expr* e, const std::vector<std::string>& a) {
  const Builtin id = e->builtin;
  const std::string n(builtin_def(id).name);
  // textureGather on a colour texture names the component first.
  const bool component_first =
      id == Builtin::TextureGather && e->args[0]->type->kind != TypeKind::Texture;
  const size_t ti = component_first ? 1 : 0;
  const Type* tt = e->args[ti]->type;
  if (tt->kind != TypeKind::Texture) unsupported(n + " on this argument type");
  const std::string& tex = a[ti];
  const bool depth = !tt->elem;
  if (is_storage(tt->texture)) return storage_texture_call(e, a);
  const std::string tn = type(tt);
  const std::string dim = tn.substr(tn.find("texture") + 7);  // "2D", "2DArray", "Cube", ...
  const std::string combined =
      (tt->elem && !depth ? vec_prefix(tt->elem) : "") + std::string("sampler") + dim;
  const bool arrayed = tt->texture == TextureKind::T2dArray ||
                       tt->texture == TextureKind::Depth2dArray ||
                       tt->texture == TextureKind::CubeArray;
  const bool ms =
      tt->texture == TextureKind::Multisampled2d || tt->texture == TextureKind::DepthMultisampled2d;
  const bool cube = tt->texture == TextureKind::Cube || tt->texture == TextureKind::CubeArray ||
                    tt->texture == TextureKind::DepthCube;

  switch (id) {
    case Builtin::TextureDimensions: {
      const Type* rt = e->type;
      const std::string size = ms ? fmt::format("textureSize({})", tex)
                                  : fmt::format("textureSize({}, {})", tex,
                                                e->args.size() > 1 ? "int(" + a[1] + ")" : "0");
      const std::string sw = arrayed ? (rt->width == 2 ? ".xy" : ".xyz") : "";
      return fmt::format("{}({}{})", type(rt), size, sw);
    }
    case Builtin::TextureNumLayers: return fmt::format("uint(textureSize({}, 0).z)", tex);
    case Builtin::TextureNumLevels: return fmt::format("uint(textureQueryLevels({}))", tex);
    case Builtin::TextureNumSamples: return fmt::format("uint(textureSamples({}))", tex);
    case Builtin::TextureLoad: {
      // Coordinates, layer, level and sample are clamped into the texture.
      const std::string fix = depth ? ".x" : "";
      if (ms) {
        return fmt::format(
            "texelFetch({0}, clamp(ivec2({1}), ivec2(0), textureSize({0}) - 1), clamp(int({2}), "
            "0, textureSamples({0}) - 1)){3}",
            tex, a[1], a[2], fix);
      }
      const std::string level =
          fmt::format("clamp(int({}), 0, textureQueryLevels({}) - 1)", a[arrayed ? 3 : 2], tex);
      const std::string size = fmt::format("textureSize({}, {})", tex, level);
      switch (tt->texture) {
        case TextureKind::T1d:
          return fmt::format("texelFetch({0}, clamp(int({1}), 0, {2} - 1), {3})", tex, a[1], size,
                             level);
        case TextureKind::T2d:
        case TextureKind::Depth2d:
          return fmt::format("texelFetch({0}, clamp(ivec2({1}), ivec2(0), {2} - 1), {3}){4}", tex,
                             a[1], size, level, fix);
        case TextureKind::T3d:
          return fmt::format("texelFetch({0}, clamp(ivec3({1}), ivec3(0), {2} - 1), {3})", tex,
                             a[1], size, level);
        case TextureKind::T2dArray:
        case TextureKind::Depth2dArray:
          return fmt::format(
              "texelFetch({0}, clamp(ivec3(ivec2({1}), int({2})), ivec3(0), {3} - 1), {4}){5}", tex,
              a[1], a[2], size, level, fix);
        default: unsupported("textureLoad on this texture kind");
      }
    }
    case Builtin::TextureSampleBaseClampToEdge: {
      // Level 0, with the coordinates kept half a texel inside the edges so that filtering
      // never reaches past them (whatever the sampler's address mode).
      const std::string half = fmt::format("(vec2(0.5) / vec2(textureSize({}, 0)))", tex);
      return fmt::format("textureLod({}({}, {}), clamp({}, {}, vec2(1.0) - {}), 0.0)", combined,
                         tex, a[1], a[2], half, half);
    }
    case Builtin::TextureSample:
    case Builtin::TextureSampleBias:
    case Builtin::TextureSampleLevel:
    case Builtin::TextureSampleGrad:
    case Builtin::TextureSampleCompare:
    case Builtin::TextureSampleCompareLevel:
    case Builtin::TextureGather:
    case Builtin::TextureGatherCompare: break;
    default: unsupported(fmt::format("builtin function {} is not supported by the translator", n));
  }

  // The sampling functions: texture, sampler, coordinates, the array layer when arrayed, then
  // what the function takes, then an optional offset.
  const std::string& smp = a[ti + 1];
  const size_t ci = ti + 2;
  size_t next = ci + 1 + (arrayed ? 1 : 0);
  const size_t first_extra = next;
  next += sampling_extras(id);
  const std::string offset = a.size() > next ? ", " + a[next] : "";
  const std::string off_fn = offset.empty() ? "" : "Offset";
  const uint32_t cw = e->args[ci]->type->kind == TypeKind::Vector ? e->args[ci]->type->width : 1;
  const std::string coords =
      arrayed ? fmt::format("vec{}({}, float({}))", cw + 1, a[ci], a[ci + 1]) : a[ci];
  const std::string scalar_fix = depth ? ".x" : "";
  const std::string plain = fmt::format("{}({}, {})", combined, tex, smp);

  switch (id) {
    case Builtin::TextureSample:
      return fmt::format("texture{}({}, {}{}){}", off_fn, plain, coords, offset, scalar_fix);
    case Builtin::TextureSampleBias:
      return fmt::format("texture{}({}, {}{}, {})", off_fn, plain, coords, offset, a[first_extra]);
    case Builtin::TextureSampleLevel:
      return fmt::format("textureLod{}({}, {}, float({}){}){}", off_fn, plain, coords,
                         a[first_extra], offset, scalar_fix);
    case Builtin::TextureSampleGrad:
      return fmt::format("textureGrad{}({}, {}, {}, {}{})", off_fn, plain, coords, a[first_extra],
                         a[first_extra + 1], offset);
    case Builtin::TextureGather: {
      // Depth textures gather through a plain sampler; the component must be a constant.
      const std::string component = component_first ? fmt::format("int({})", a[0]) : "0";
      return fmt::format("textureGather{}({}, {}{}, {})", off_fn, plain, coords, offset, component);
    }
    default: break;
  }
  // Comparisons: the reference joins the coordinates, except for gathers and cube arrays.
  const std::string shadow =
      fmt::format("{}Shadow({}, {})", std::string("sampler") + dim, tex, smp);
  const std::string& ref = a[first_extra];
  const uint32_t pw = (arrayed ? cw + 1 : cw);
  if (id == Builtin::TextureGatherCompare)
    return fmt::format("textureGather{}({}, {}, {}{})", off_fn, shadow, coords, ref, offset);
  if (pw + 1 > 4) unsupported(n + " on cube arrays");
  const std::string with_ref = fmt::format("vec{}({}, {})", pw + 1, coords, ref);
  if (id == Builtin::TextureSampleCompare)
    return fmt::format("texture{}({}, {}{})", off_fn, shadow, with_ref, offset);
  // At level 0: GLSL has textureLod only for 2-D shadow samplers; zero gradients do the rest.
  if (!arrayed && !cube)
    return fmt::format("textureLod{}({}, {}, 0.0{})", off_fn, shadow, with_ref, offset);
  const std::string zero_grad = cube ? "vec3(0.0)" : "vec2(0.0)";
  return fmt::format("textureGrad{}({}, {}, {}, {}{})", off_fn, shadow, with_ref, zero_grad,
                     zero_grad, offset);
}

// Loads are clamped into the texture; a store outside it is dropped, as WGSL allows.
std::string Writer::storage_texture_call(const Expr* e, const std::vector<std::string>& a) {
  const Builtin id = e->builtin;
  const std::string n(builtin_def(id).name);
  const Type* tt = e->args[0]->type;
  const bool arrayed = tt->texture == TextureKind::Storage2dArray;
  const int dims = tt->texture == TextureKind::Storage2d ? 2 : 3;
  const std::string iv = fmt::format("ivec{}", dims);
  if (id == Builtin::TextureDimensions)
    return fmt::format("{}(imageSize({}){})", type(e->type), a[0], arrayed ? ".xy" : "");
  if (id == Builtin::TextureNumLayers) return fmt::format("uint(imageSize({}).z)", a[0]);
  if (a.size() < (arrayed ? 3u : 2u)) unsupported(n + " without coordinates");
  const std::string coords = arrayed ? fmt::format("ivec3(ivec2({}), int({}))", a[1], a[2])
                                     : fmt::format("{}({})", iv, a[1]);
  if (id == Builtin::TextureLoad)
    return fmt::format("imageLoad({0}, clamp({1}, {2}(0), imageSize({0}) - 1))", a[0], coords, iv);
  if (id == Builtin::TextureStore) {
    const int k = temp_++;
    const std::string uv = fmt::format("uvec{}", dims);
    return fmt::format(
        "{{ {0} qm_tc{1} = {2}; if (all(lessThan({3}(qm_tc{1}), {3}(imageSize({4}))))) "
        "imageStore({4}, qm_tc{1}, {5}); }}",
        iv, k, coords, uv, a[0], a[arrayed ? 3 : 2]);
  }
  unsupported(fmt::format("{} on a storage texture", n));
}

// ---- statements and functions ---------------------------------------------------------------

void Writer::block(const Stmt* s, int ind) {
  line(ind, "{");
  for (const Stmt* c : s->stmts) stmt(c, ind + 1);
  line(ind, "}");
}

void Writer::stmt(const Stmt* s, int ind) {
  switch (s->kind) {
    case StmtKind::Block: block(s, ind); return;
    case StmtKind::Local: {
      const LocalDecl* l = s->local;
      if (l->kind == LocalKind::Const) return;  // uses are folded to values
      const auto hoisted = hoisted_.find(l);
      if (l->type->kind == TypeKind::Ptr) {
        // The view is fixed here: later changes to its index variables do not move it.
        pointer_lets_[l] = fixed_path(l->init, ind, hoisted != hoisted_.end());
        return;
      }
      const std::string init = l->init ? expr(l->init) : zero(l->type);
      if (hoisted != hoisted_.end()) {
        line(ind, fmt::format("{} = {};", hoisted->second, init));
        return;
      }
      line(ind, fmt::format("{}{} = {};", l->kind == LocalKind::Let ? "const " : "",
                            decl(l->type, rename('l', l->name)), init));
      return;
    }
    case StmtKind::Assign: {
      if (s->compound) {
        // The reference is taken once, before the value: its run-time indices are fixed first.
        const size_t at = body_.size();
        const std::string target = fixed_path(s->lhs, ind + 1, false).render();
        const bool fixed = body_.size() != at;
        if (fixed) body_.insert(at, std::string(static_cast<size_t>(ind) * 2, ' ') + "{\n");
        const std::string value = expr(s->expr);
        line(fixed ? ind + 1 : ind, fmt::format("{} = {};", target,
                                                operation(*s->compound, s->lhs->type, s->lhs->type,
                                                          s->expr->type, target, value)));
        if (fixed) line(ind, "}");
        return;
      }
      if (const auto block = whole_block(s->lhs)) {
        // The value first, then each member: the value may read the buffer it replaces.
        const std::string value = fmt::format("qm_st{}", temp_++);
        line(ind, "{");
        line(ind + 1, fmt::format("{} = {};", decl(s->lhs->type, value), expr(s->expr)));
        for (const auto& mb : s->lhs->type->members)
          line(ind + 1, fmt::format("{0}.{1} = {2}.{1};", *block, rename('m', mb.name), value));
        line(ind, "}");
        return;
      }
      line(ind, fmt::format("{} = {};", expr(s->lhs), expr(s->expr)));
      return;
    }
    case StmtKind::Phony: line(ind, expr(s->expr) + ";"); return;
    case StmtKind::Increment: line(ind, expr(s->lhs) + "++;"); return;
    case StmtKind::Decrement: line(ind, expr(s->lhs) + "--;"); return;
    case StmtKind::If: {
      line(ind, fmt::format("if ({})", expr(s->expr)));
      block(s->then_block, ind);
      if (s->else_stmt) {
        line(ind, "else");
        if (s->else_stmt->kind == StmtKind::If) {
          line(ind, "{");
          stmt(s->else_stmt, ind + 1);
          line(ind, "}");
        } else {
          block(s->else_stmt, ind);
        }
      }
      return;
    }
    case StmtKind::Switch: {
      line(ind, fmt::format("switch ({})", expr(s->expr)));
      line(ind, "{");
      breakable_is_switch_.push_back(true);
      for (const SwitchClause& c : s->clauses) {
        for (const Expr* sel : c.selectors) line(ind + 1, fmt::format("case {}:", expr(sel)));
        if (c.has_default) line(ind + 1, "default:");
        line(ind + 1, "{");
        for (const Stmt* b : c.body->stmts) stmt(b, ind + 2);
        line(ind + 2, "break;");
        line(ind + 1, "}");
      }
      breakable_is_switch_.pop_back();
      line(ind, "}");
      return;
    }
    case StmtKind::Loop:
    case StmtKind::For:
    case StmtKind::While: {
      // Every loop is `while (true)` with the body in a one-pass inner loop, which `continue`
      // leaves, and the continuing part after it. The body's declarations that the continuing
      // part reads are declared before the inner loop and assigned in the body.
      line(ind, "{");
      if (s->init) stmt(s->init, ind + 1);
      line(ind + 1, "while (true)");
      line(ind + 1, "{");
      if (s->kind != StmtKind::Loop && s->expr)
        line(ind + 2, fmt::format("if (!({})) break;", expr(s->expr)));
      std::vector<const LocalDecl*> seen = read_by_continuing(s);
      for (const LocalDecl* l : seen)
        hoisted_[l] = fmt::format("{}_q{}", rename('l', l->name), temp_++);
      const size_t declarations_at = body_.size();
      std::vector<std::string> saved_declarations = std::exchange(hoisted_declarations_, {});
      line(ind + 2, "bool qm_broke = true;");
      line(ind + 2, "do");
      breakable_is_switch_.push_back(false);
      block(s->body, ind + 2);
      breakable_is_switch_.pop_back();
      line(ind + 2, "while ((qm_broke = false));");
      line(ind + 2, "if (qm_broke) break;");
      std::vector<std::string> declared =
          std::exchange(hoisted_declarations_, std::move(saved_declarations));
      for (const LocalDecl* l : seen)
        if (l->type->kind != TypeKind::Ptr) declared.push_back(decl(l->type, hoisted_.at(l)));
      std::string declarations;
      for (const std::string& d : declared)
        declarations += std::string(static_cast<size_t>(ind + 2) * 2, ' ') + d + ";\n";
      body_.insert(declarations_at, declarations);
      if (s->continuing)
        for (const Stmt* c : s->continuing->stmts) stmt(c, ind + 2);
      if (s->update) stmt(s->update, ind + 2);
      for (const LocalDecl* l : seen) hoisted_.erase(l);
      line(ind + 1, "}");
      line(ind, "}");
      return;
    }
    case StmtKind::Break:
      line(ind, !breakable_is_switch_.empty() && breakable_is_switch_.back()
                    ? "break;"
                    : "{ qm_broke = true; break; }");
      return;
    case StmtKind::BreakIf: line(ind, fmt::format("if ({}) break;", expr(s->expr))); return;
    case StmtKind::Continue:
      // The innermost GLSL loop is always the one-pass loop around the body, and a switch is
      // no loop, so `continue` leaves the body with qm_broke cleared by the loop condition.
      line(ind, "continue;");
      return;
    case StmtKind::Return: line(ind, s->expr ? "return " + expr(s->expr) + ";" : "return;"); return;
    case StmtKind::Discard: line(ind, "demote;"); return;
    case StmtKind::Call: line(ind, expr(s->expr) + ";"); return;
    case StmtKind::ConstAssert: return;
  }
}

// The memory view `e` with each run-time index evaluated once, here, into a temporary: later
// changes to the index variables do not move it. `hoisted`: the temporaries are declared before
// the loop body the statement is in (see read_by_continuing).
Writer::Path Writer::fixed_path(const Expr* e, int ind, bool hoisted) {
  Path path = path_of(e);
  for (PathStep& st : path.steps) {
    if (st.kind != PathStep::DynIndex) continue;
    const std::string name = fmt::format("qm_at{}", temp_++);
    if (hoisted) {
      hoisted_declarations_.push_back("uint " + name);
      line(ind, fmt::format("{} = {};", name, st.text));
    } else {
      line(ind, fmt::format("const uint {} = {};", name, st.text));
    }
    st.text = name;
  }
  return path;
}

// The declarations of a loop body's outermost block that its continuing block reads. WGSL
// puts the continuing block in their scope; GLSL's loop puts it after the body's block.
std::vector<const LocalDecl*> Writer::read_by_continuing(const Stmt* loop) {
  std::vector<const LocalDecl*> out;
  if (!loop->continuing) return out;
  std::set<const LocalDecl*> body;
  for (const Stmt* st : loop->body->stmts)
    if (st->kind == StmtKind::Local) body.insert(st->local);
  walk_stmt(
      loop->continuing,
      [&](const Expr* x) {
        if (x->kind == ExprKind::Ident && x->ref == RefKind::Local && body.contains(x->local) &&
            x->local->kind != LocalKind::Const &&
            std::find(out.begin(), out.end(), x->local) == out.end())
          out.push_back(x->local);
      },
      [](const Stmt*) {});
  return out;
}

std::string Writer::specialized_call(const Expr* e) {
  const Decl* f = e->global;
  std::vector<std::string> args, dynamic;
  std::map<const Param*, Path> paths;
  std::string key = rename('f', f->name);
  for (size_t i = 0; i < f->params.size(); ++i) {
    const Param& p = f->params[i];
    if (!by_path(p)) {
      args.push_back(expr(e->args[i]));
      continue;
    }
    Path path = path_of(e->args[i]);
    key += "|" + path.shape();
    for (PathStep& st : path.steps) {
      if (st.kind != PathStep::DynIndex) continue;
      dynamic.push_back(st.text);
      st.text = fmt::format("lqm_i{}", dynamic.size() - 1);
    }
    paths[&p] = std::move(path);
  }
  auto [it, fresh] = specializations_.try_emplace(
      key, fmt::format("{}_p{}", rename('f', f->name), specializations_.size()));
  if (fresh) function(f, paths, it->second, static_cast<int>(dynamic.size()));
  for (std::string& d : dynamic) args.push_back(std::move(d));
  return it->second + "(" + fmt::format("{}", fmt::join(args, ", ")) + ")";
}

void Writer::function(const Decl* d, const std::map<const Param*, Path>& paths,
                      const std::string& name, int dynamic) {
  std::vector<std::string> ps;
  for (const Param& p : d->params) {
    if (by_path(p)) continue;
    if (p.type->kind == TypeKind::Texture && is_storage(p.type->texture))
      unsupported("storage textures as function parameters");
    if (p.type->kind == TypeKind::Ptr)
      ps.push_back("inout " + decl(p.type->elem, rename('l', p.name)));
    else
      ps.push_back(decl(p.type, rename('l', p.name)));
  }
  for (int i = 0; i < dynamic; ++i) ps.push_back(fmt::format("uint lqm_i{}", i));
  // A specialization is written in the middle of its caller: set the caller's state aside.
  const std::string saved = std::move(body_);
  auto saved_paths = std::exchange(param_paths_, paths);
  auto saved_breakable = std::exchange(breakable_is_switch_, {});
  body_.clear();
  line(0, fmt::format("{} {}({})", d->return_type ? type(d->return_type) : "void",
                      name.empty() ? rename('f', d->name) : name, fmt::join(ps, ", ")));
  block(d->body, 0);
  helpers_ += body_;  // callees come out before their callers
  body_ = saved;
  param_paths_ = std::move(saved_paths);
  breakable_is_switch_ = std::move(saved_breakable);
}

// ---- module-scope variables -----------------------------------------------------------------

void Writer::global(const Decl* d) {
  const std::string name = rename('g', d->name);
  const std::string block_name = rename('b', d->name);
  const Type* t = d->type;
  auto members = [&]() {
    std::string s;
    if (t->kind == TypeKind::Struct) {
      for (const auto& mb : t->members)
        s += fmt::format("  layout(offset = {}) {} {};\n", mb.offset, type(mb.type),
                         rename('m', mb.name));
    } else {
      s += fmt::format("  {} v;\n", type(t));
    }
    return s;
  };
  switch (d->space) {
    case AddressSpace::Storage:
      check_block(d, false);
      globals_ += fmt::format("layout(set = {}, binding = {}, std430) {}buffer {} {{\n{}}} {};\n",
                              *d->group, *d->binding, d->access == Access::Read ? "readonly " : "",
                              block_name, members(), name);
      return;
    case AddressSpace::Uniform:
      check_block(d, true);
      globals_ += fmt::format("layout(set = {}, binding = {}, std140) uniform {} {{\n{}}} {};\n",
                              *d->group, *d->binding, block_name, members(), name);
      return;
    case AddressSpace::Workgroup: globals_ += fmt::format("shared {};\n", decl(t, name)); return;
    case AddressSpace::Handle:
      if (t->kind == TypeKind::Texture && is_storage(t->texture)) {
        static const std::map<std::string, std::string> formats = {
            {"rgba8unorm", "rgba8"},    {"rgba8snorm", "rgba8_snorm"}, {"rgba8uint", "rgba8ui"},
            {"rgba8sint", "rgba8i"},    {"rgba16uint", "rgba16ui"},    {"rgba16sint", "rgba16i"},
            {"rgba16float", "rgba16f"}, {"r32uint", "r32ui"},          {"r32sint", "r32i"},
            {"r32float", "r32f"},       {"rg32uint", "rg32ui"},        {"rg32sint", "rg32i"},
            {"rg32float", "rg32f"},     {"rgba32uint", "rgba32ui"},    {"rgba32sint", "rgba32i"},
            {"rgba32float", "rgba32f"}};
        const auto f = formats.find(t->texel_format);
        if (f == formats.end())
          unsupported(fmt::format("storage textures of format {}", t->texel_format));
        const char* access = t->access == Access::Read    ? "readonly "
                             : t->access == Access::Write ? "writeonly "
                                                          : "";
        globals_ += fmt::format("layout(set = {}, binding = {}, {}) uniform {}{};\n", *d->group,
                                *d->binding, f->second, access, decl(t, name));
        return;
      }
      if (unsized_binding_array(d)) {
        const uint32_t id = length_id(m_, d);
        if (id > kMaxConstantId)
          unsupported("more unsized binding arrays than specialization constants");
        globals_ += fmt::format("layout(constant_id = {0}) const uint qm_len{0} = 1u;\n", id);
      }
      globals_ += fmt::format("layout(set = {}, binding = {}) uniform {};\n", *d->group,
                              *d->binding, decl(t, name));
      return;
    case AddressSpace::Private:
      // An override with a computed default is only set at the start of main, too late for a
      // global's initialiser.
      if (d->init)
        walk_expr(d->init, [&](const Expr* x) {
          if (x->kind == ExprKind::Ident && x->ref == RefKind::Global &&
              x->global->kind == DeclKind::Override && derived_default(x->global))
            unsupported(
                fmt::format("the initialiser of private variable '{}' reads override '{}', whose "
                            "default is computed",
                            d->name, x->global->name));
        });
      globals_ += fmt::format("{} = {};\n", decl(t, name), d->init ? expr(d->init) : zero(t));
      return;
    default: unsupported(fmt::format("module-scope variable {} of type {}", d->name, type_name(t)));
  }
}

// ---- the entry point ------------------------------------------------------------------------

// The GLSL qualifiers of a user-defined value crossing from the vertex to the fragment stage.
// Integers are always flat; sampling applies to interpolated values only.
std::string interpolation(const Type* t, const std::string& type, const std::string& sampling) {
  if (type == "flat" || scalar_of(t)->kind != TypeKind::F32) return "flat ";
  std::string q = type == "linear" ? "noperspective " : "";
  if (sampling == "centroid")
    q += "centroid ";
  else if (sampling == "sample")
    q += "sample ";
  return q;
}

// The module-scope variables the entry point reaches, found by walking its call tree.
std::set<const Decl*> Writer::reached_variables() const {
  std::set<const Decl*> fns, vars;
  std::function<void(const Decl*)> visit = [&](const Decl* f) {
    if (!fns.insert(f).second) return;
    walk_stmt(
        f->body,
        [&](const Expr* x) {
          if (x->kind == ExprKind::Ident && x->ref == RefKind::Global &&
              x->global->kind == DeclKind::Var)
            vars.insert(x->global);
          if (x->kind == ExprKind::Call && x->global && x->global->kind == DeclKind::Function)
            visit(x->global);
        },
        [](const Stmt*) {});
  };
  visit(&entry_);
  return vars;
}

// Overrides become specialization constants, written before the globals since private
// initialisers may read them. Returns the start of main, which works out each computed default
// the entry point reads, after the overrides it reads in turn.
std::string Writer::overrides() {
  std::string main;
  std::set<const Decl*> done;
  std::function<void(const Decl*)> assign = [&](const Decl* d) {
    if (!done.insert(d).second) return;
    walk_expr(d->init, [&](const Expr* x) {
      if (x->kind == ExprKind::Ident && x->ref == RefKind::Global &&
          x->global->kind == DeclKind::Override && derived_default(x->global))
        assign(x->global);
    });
    const int k = override_index(m_, d);
    main += fmt::format("  {} = qm_ov{} ? qm_ov{} : {};\n", rename('g', d->name), 2 * k + 1, 2 * k,
                        expr(d->init));
  };
  for (const Decl* d : m_.decls) {
    if (d->kind != DeclKind::Override) continue;
    const int k = override_index(m_, d);
    if (k >= kMaxOverrides) unsupported("more than 1000 overrides");
    // A specialization constant's default must be a literal.
    std::string initial = zero(d->type);
    if (d->init && d->init->value) {
      const Scalar& v = d->init->value->c[0];
      switch (d->type->kind) {
        case TypeKind::Bool: initial = v.b ? "true" : "false"; break;
        case TypeKind::I32:
          initial = v.i == INT32_MIN ? "(-2147483647 - 1)" : fmt::format("{}", v.i);
          break;
        case TypeKind::U32: initial = fmt::format("{}u", static_cast<uint32_t>(v.i)); break;
        default: initial = fmt::format("{:.9e}", static_cast<float>(v.f)); break;
      }
    }
    globals_ += fmt::format("layout(constant_id = {}) const {} qm_ov{} = {};\n", 2 * k,
                            type(d->type), 2 * k, initial);
    if (derived_default(d)) {
      globals_ += fmt::format("layout(constant_id = {}) const bool qm_ov{} = false;\n", 2 * k + 1,
                              2 * k + 1);
      globals_ += decl(d->type, rename('g', d->name)) + ";\n";
    }
  }
  for (const Decl* d : overrides_used(entry_))
    if (derived_default(d)) assign(d);
  return main;
}

// Workgroup memory starts zeroed: one invocation clears it before every invocation may read.
std::string Writer::zero_workgroup_memory(const std::set<const Decl*>& reached) {
  std::string main;
  for (const Decl* d : m_.decls) {
    if (d->kind != DeclKind::Var || d->space != AddressSpace::Workgroup || !reached.contains(d))
      continue;
    if (d->type->is_override_sized()) {
      main += fmt::format(
          "  if (gl_LocalInvocationIndex == 0u) for (uint qm_z = 0u; qm_z < uint({1}); ++qm_z) "
          "{0}[qm_z] = {2};\n",
          rename('g', d->name), override_count(d->type), zero(d->type->elem));
      continue;
    }
    main += fmt::format("  if (gl_LocalInvocationIndex == 0u) {} = {};\n", rename('g', d->name),
                        zero(d->type));
  }
  return main + "  barrier();\n";
}

// The functions the entry point calls, callees first (WGSL has no recursion, so a post-order
// walk of the call tree is an order GLSL accepts). Functions with pointer parameters are
// written at each call, once per shape of their arguments.
void Writer::functions() {
  std::set<const Decl*> emitted;
  std::function<void(const Decl*)> emit = [&](const Decl* f) {
    if (!emitted.insert(f).second) return;
    walk_stmt(
        f->body,
        [&](const Expr* x) {
          if (x->kind == ExprKind::Call && x->global && x->global->kind == DeclKind::Function)
            emit(x->global);
        },
        [](const Stmt*) {});
    if (!specialized(f)) function(f);
  };
  emit(&entry_);
}

// One input of the entry point as a GLSL expression of its WGSL type: a builtin variable, or an
// input variable declared at its location.
std::string Writer::entry_input(const Type* t, const std::vector<Attribute>* attrs, IoValue io,
                                const std::string& label) {
  if (attrs)
    for (const Attribute& a : *attrs) {
      if (a.name == "builtin") io.builtin = std::string(a.args[0]->name);
      if (a.name == "location") io.location = static_cast<uint32_t>(a.args[0]->value->c[0].i);
      if (a.name == "interpolate") {
        io.interpolate = std::string(a.args[0]->name);
        if (a.args.size() > 1) io.sampling = std::string(a.args[1]->name);
      }
    }
  if (!io.builtin.empty()) {
    // The WGSL type converts from the GLSL variable's.
    const BuiltinValueDef* b = find_builtin_value(io.builtin);
    if (!b || b->glsl_input.empty()) unsupported("builtin input " + io.builtin);
    return fmt::format("{}({})", type(t), b->glsl_input);
  }
  if (!io.location) unsupported("an entry point input without a location");
  const std::string var = fmt::format("qm_in_{}", label);
  head_ += fmt::format(
      "layout(location = {}) {}in {} {};\n", *io.location,
      entry_.stage == ShaderStage::Fragment ? interpolation(t, io.interpolate, io.sampling) : "",
      type(t), var);
  return var;
}

// The entry point's arguments, from its inputs; a struct parameter gathers its members.
std::vector<std::string> Writer::entry_arguments() {
  std::vector<std::string> args;
  for (const Param& p : entry_.params) {
    if (p.type->kind == TypeKind::Struct) {
      std::vector<std::string> fields;
      for (const auto& mb : p.type->members)
        fields.push_back(entry_input(
            mb.type, nullptr, {mb.builtin, mb.location, mb.interpolate, mb.interpolate_sampling},
            rename('l', p.name) + "_" + rename('m', mb.name)));
      args.push_back(construct(p.type, fields));
    } else {
      args.push_back(entry_input(p.type, &p.attrs, {}, rename('l', p.name)));
    }
  }
  return args;
}

// One output of the entry point, stored from `value`: a builtin variable, or an output
// variable declared at its location.
std::string Writer::entry_output(const Type* t, const std::string& value, const IoValue& io,
                                 const std::string& label) {
  if (!io.builtin.empty()) {
    const BuiltinValueDef* b = find_builtin_value(io.builtin);
    if (!b || b->glsl_output.empty()) unsupported("builtin output " + io.builtin);
    return "  " + fmt::format(fmt::runtime(b->glsl_output), value) + ";\n";
  }
  if (!io.location) return "";
  head_ += fmt::format(
      "layout(location = {}) {}out {} qm_out_{};\n", *io.location,
      entry_.stage == ShaderStage::Vertex ? interpolation(t, io.interpolate, io.sampling) : "",
      type(t), label);
  return fmt::format("  qm_out_{} = {};\n", label, value);
}

// main's call of the entry point, then the stores of its result's parts.
std::string Writer::entry_call() {
  const std::vector<std::string> args = entry_arguments();
  const std::string call =
      rename('f', entry_.name) + "(" + fmt::format("{}", fmt::join(args, ", ")) + ")";
  if (!entry_.return_type || entry_.return_type->kind == TypeKind::Void) return "  " + call + ";\n";
  std::string main = "  " + type(entry_.return_type) + " qm_out = " + call + ";\n";
  const Type* rt = entry_.return_type;
  if (rt->kind == TypeKind::Struct) {
    for (const auto& mb : rt->members)
      main += entry_output(mb.type, "qm_out." + rename('m', mb.name),
                           {mb.builtin, mb.location, mb.interpolate, mb.interpolate_sampling},
                           rename('m', mb.name));
    return main;
  }
  IoValue io;
  for (const Attribute& a : entry_.return_attrs) {
    if (a.name == "builtin") io.builtin = std::string(a.args[0]->name);
    if (a.name == "location") io.location = static_cast<uint32_t>(a.args[0]->value->c[0].i);
    if (a.name == "interpolate") {
      io.interpolate = std::string(a.args[0]->name);
      if (a.args.size() > 1) io.sampling = std::string(a.args[1]->name);
    }
  }
  return main + entry_output(rt, "qm_out", io, "r");
}

// The version, the extensions the module needs and a compute shader's workgroup size.
std::string Writer::preamble() {
  std::string src =
      "#version 460\n#extension GL_EXT_demote_to_helper_invocation : require\n#extension "
      "GL_EXT_samplerless_texture_functions : require\n";
  if (uses_binding_arrays_) src += "#extension GL_EXT_nonuniform_qualifier : require\n";
  if (entry_.stage != ShaderStage::Compute) return src;
  // A workgroup size given by an override takes its specialization constant.
  std::string sizes;
  const Attribute* attr = nullptr;
  for (const Attribute& a : entry_.attrs)
    if (a.name == "workgroup_size") attr = &a;
  for (size_t i = 0; i < 3; ++i) {
    const char* axis = i == 0 ? "x" : i == 1 ? "y" : "z";
    const Expr* x = attr && i < attr->args.size() ? attr->args[i] : nullptr;
    if (x && !x->value) {
      if (x->kind != ExprKind::Ident || x->ref != RefKind::Global ||
          x->global->kind != DeclKind::Override || derived_default(x->global))
        unsupported(
            "a workgroup size computed from overrides (name one override whose default is a "
            "constant)");
      // The specialization constant's default is the size glslang is given with it.
      const Decl* o = x->global;
      const int64_t initial = o->init ? o->init->value->c[0].i : 1;
      if (initial < 1)
        unsupported(fmt::format("override {} gives a workgroup size of {}", o->name, initial));
      sizes += fmt::format("{0}local_size_{1} = {2}, local_size_{1}_id = {3}", i ? ", " : "", axis,
                           initial, 2 * override_index(m_, o));
    } else {
      sizes += fmt::format("{}local_size_{} = {}", i ? ", " : "", axis, entry_.workgroup_size[i]);
    }
  }
  return src + "layout(" + sizes + ") in;\n";
}

std::string Writer::run() {
  const std::set<const Decl*> reached = reached_variables();
  for (const Decl* d : m_.decls)
    if (d->kind == DeclKind::Var && reached.contains(d) &&
        (d->space == AddressSpace::Storage || d->space == AddressSpace::Uniform))
      mark_layouts(d->type, d->space == AddressSpace::Uniform ? 2 : 1);
  std::string main = "void main()\n{\n" + overrides();
  for (const Decl* d : m_.decls)
    if (d->kind == DeclKind::Var && reached.contains(d)) global(d);
  if (entry_.stage == ShaderStage::Compute) main += zero_workgroup_memory(reached);
  functions();
  main += entry_call() + "}\n";
  // Written last: the parts above decide the extensions it names.
  const std::string head = preamble();
  return head + kHelpers + structs_ + head_ + globals_ + temps_ + helpers_ + main;
}

}  // namespace

// ---- the library's face ---------------------------------------------------------------------

std::vector<OverrideConstant> override_constants(const Module& module, const Decl& entry) {
  const std::set<const Decl*> used = overrides_used(entry);
  std::set<const Decl*> sizes;
  for (const Attribute& a : entry.attrs)
    if (a.name == "workgroup_size")
      for (const Expr* x : a.args)
        if (x->kind == ExprKind::Ident && x->ref == RefKind::Global &&
            x->global->kind == DeclKind::Override)
          sizes.insert(x->global);
  std::vector<OverrideConstant> out;
  for (const Decl* d : module.decls) {
    if (d->kind != DeclKind::Override) continue;
    const uint32_t k = static_cast<uint32_t>(override_index(module, d));
    OverrideConstant c;
    c.key = std::string(d->name);
    for (const Attribute& a : d->attrs)
      if (a.name == "id") c.key = std::to_string(a.args[0]->value->c[0].i);
    c.type = d->type->kind;
    c.value_id = 2 * k;
    if (derived_default(d)) c.given_id = 2 * k + 1;
    c.has_default = d->init != nullptr;
    c.used = used.contains(d);
    c.workgroup_size = sizes.contains(d);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<BindingArrayLength> binding_array_lengths(const Module& module, const Decl& entry) {
  std::set<const Decl*> used, fns;
  std::function<void(const Decl*)> visit = [&](const Decl* f) {
    if (!fns.insert(f).second) return;
    walk_stmt(
        f->body,
        [&](const Expr* x) {
          if (x->kind == ExprKind::Ident && x->ref == RefKind::Global &&
              unsized_binding_array(x->global))
            used.insert(x->global);
          if (x->kind == ExprKind::Call && x->global && x->global->kind == DeclKind::Function)
            visit(x->global);
        },
        [](const Stmt*) {});
  };
  visit(&entry);
  std::vector<BindingArrayLength> out;
  for (const Decl* d : module.decls)
    if (used.contains(d)) out.push_back({*d->group, *d->binding, length_id(module, d)});
  return out;
}

std::expected<std::string, TranslateError> write_glsl(const Module& module, const Decl& entry) {
  try {
    return Writer(module, entry).run();
  } catch (const Unsupported& u) {
    return std::unexpected(
        TranslateError{std::string(entry.name), u.message, TranslateFailure::Unsupported});
  }
}

}  // namespace qm_wgsl
