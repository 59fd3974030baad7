#include "platform/wgsl/types.hpp"

#include <fmt/format.h>

namespace qm_wgsl {

std::string_view spelling(AddressSpace space) {
  switch (space) {
    case AddressSpace::Function: return "function";
    case AddressSpace::Private: return "private";
    case AddressSpace::Workgroup: return "workgroup";
    case AddressSpace::Uniform: return "uniform";
    case AddressSpace::Storage: return "storage";
    case AddressSpace::Handle: return "handle";
  }
  return "?";
}

std::string_view spelling(Access access) {
  switch (access) {
    case Access::Read: return "read";
    case Access::Write: return "write";
    case Access::ReadWrite: return "read_write";
  }
  return "?";
}

bool Type::is_scalar() const { return kind == TypeKind::Bool || is_numeric_scalar(); }
bool Type::is_numeric_scalar() const {
  return kind == TypeKind::AbstractInt || kind == TypeKind::AbstractFloat ||
         kind == TypeKind::I32 || kind == TypeKind::U32 || kind == TypeKind::F32;
}
bool Type::is_integer_scalar() const {
  return kind == TypeKind::AbstractInt || kind == TypeKind::I32 || kind == TypeKind::U32;
}
bool Type::is_float_scalar() const {
  return kind == TypeKind::AbstractFloat || kind == TypeKind::F32;
}
bool Type::is_abstract() const {
  if (kind == TypeKind::AbstractInt || kind == TypeKind::AbstractFloat) return true;
  if ((kind == TypeKind::Vector || kind == TypeKind::Matrix || kind == TypeKind::Array) && elem)
    return elem->is_abstract();
  return false;
}
const Type* Type::scalar() const {
  if (is_scalar()) return this;
  if (kind == TypeKind::Vector || kind == TypeKind::Matrix) return elem;
  return nullptr;
}
bool Type::is_constructible() const {
  switch (kind) {
    case TypeKind::Bool:
    case TypeKind::AbstractInt:
    case TypeKind::AbstractFloat:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Vector:
    case TypeKind::Matrix: return true;
    case TypeKind::Array: return count != 0 && elem->is_constructible();
    case TypeKind::Struct:
      for (const auto& m : members)
        if (!m.type->is_constructible()) return false;
      return true;
    default: return false;
  }
}
bool Type::is_host_shareable() const {
  switch (kind) {
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32: return true;
    case TypeKind::Vector:
    case TypeKind::Matrix: return elem->is_host_shareable();
    case TypeKind::Atomic: return true;
    case TypeKind::Array: return elem->is_host_shareable();
    case TypeKind::Struct:
      for (const auto& m : members)
        if (!m.type->is_host_shareable()) return false;
      return true;
    default: return false;
  }
}
bool Type::has_fixed_footprint() const {
  switch (kind) {
    case TypeKind::Bool:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Vector:
    case TypeKind::Matrix:
    case TypeKind::Atomic: return true;
    case TypeKind::Array: return count != 0 && elem->has_fixed_footprint();
    case TypeKind::Struct:
      for (const auto& m : members)
        if (!m.type->has_fixed_footprint()) return false;
      return true;
    default: return false;
  }
}

std::string type_name(const Type* t) { return t ? t->name : std::string("?"); }

TypeTable::TypeTable() {
  auto make = [&](TypeKind k, const char* name) {
    Type t;
    t.kind = k;
    t.name = name;
    return intern(std::move(t));
  };
  void_ = make(TypeKind::Void, "void");
  bool_ = make(TypeKind::Bool, "bool");
  aint_ = make(TypeKind::AbstractInt, "abstract-int");
  afloat_ = make(TypeKind::AbstractFloat, "abstract-float");
  i32_ = make(TypeKind::I32, "i32");
  u32_ = make(TypeKind::U32, "u32");
  f32_ = make(TypeKind::F32, "f32");
}

const Type* TypeTable::intern(Type t) {
  auto it = interned_.find(t.name);
  if (it != interned_.end()) return it->second.get();
  auto owned = std::make_unique<Type>(std::move(t));
  const Type* p = owned.get();
  interned_.emplace(p->name, std::move(owned));
  return p;
}

// Struct names cannot contain '#', so a '#' with the address keeps two equal-named structs
// from sharing an interned key.
static std::string key_of(const Type* t) {
  if (t->kind == TypeKind::Struct || t->is_override_sized())
    return fmt::format("{}#{}", t->name, static_cast<const void*>(t));
  return t->name;
}

size_t TypeTable::ShapeHash::operator()(const Shape& k) const {
  size_t h = std::hash<const void*>()(k.elem);
  h = h * 31 + static_cast<size_t>(k.kind);
  h = h * 31 + k.a;
  h = h * 31 + static_cast<size_t>(k.b);
  return h;
}

// Types are looked up far more often than made: the shape finds a made one without spelling
// its name.
template <class Make>
const Type* TypeTable::by_shape(const Shape& shape, Make make) {
  if (auto it = shapes_.find(shape); it != shapes_.end()) return it->second;
  const Type* t = make();
  shapes_.emplace(shape, t);
  return t;
}

const Type* TypeTable::vec(uint32_t n, const Type* elem) {
  return by_shape({TypeKind::Vector, elem, n, 0}, [&] { return make_vec(n, elem); });
}
const Type* TypeTable::make_vec(uint32_t n, const Type* elem) {
  Type t;
  t.kind = TypeKind::Vector;
  t.elem = elem;
  t.width = n;
  t.name = fmt::format("vec{}<{}>", n, elem->name);
  return intern(std::move(t));
}
const Type* TypeTable::mat(uint32_t c, uint32_t r, const Type* elem) {
  return by_shape({TypeKind::Matrix, elem, c, r}, [&] { return make_mat(c, r, elem); });
}
const Type* TypeTable::make_mat(uint32_t c, uint32_t r, const Type* elem) {
  Type t;
  t.kind = TypeKind::Matrix;
  t.elem = elem;
  t.width = c;
  t.rows = r;
  t.name = fmt::format("mat{}x{}<{}>", c, r, elem->name);
  return intern(std::move(t));
}
const Type* TypeTable::array(const Type* elem, uint64_t count) {
  return by_shape({TypeKind::Array, elem, 0, count}, [&] { return make_array(elem, count); });
}
const Type* TypeTable::make_array(const Type* elem, uint64_t count) {
  Type t;
  t.kind = TypeKind::Array;
  t.elem = elem;
  t.count = count;
  t.name = count ? fmt::format("array<{}, {}>", elem->name, count)
                 : fmt::format("array<{}>", elem->name);
  auto key = count ? fmt::format("array<{}, {}>", key_of(elem), count)
                   : fmt::format("array<{}>", key_of(elem));
  auto it = interned_.find(key);
  if (it != interned_.end()) return it->second.get();
  auto owned = std::make_unique<Type>(std::move(t));
  const Type* p = owned.get();
  interned_.emplace(key, std::move(owned));
  return p;
}
const Type* TypeTable::override_array(const Type* elem, const Expr* count,
                                      std::string_view spelling, const void* same_count) {
  auto make = [&] {
    auto owned = std::make_unique<Type>();
    owned->kind = TypeKind::Array;
    owned->elem = elem;
    owned->count_expr = count;
    owned->name = fmt::format("array<{}, {}>", elem->name, spelling);
    override_arrays_.push_back(std::move(owned));
    return override_arrays_.back().get();
  };
  if (!same_count) return make();
  return by_shape({TypeKind::Array, elem, 1, reinterpret_cast<uintptr_t>(same_count)}, make);
}
const Type* TypeTable::atomic(const Type* elem) {
  Type t;
  t.kind = TypeKind::Atomic;
  t.elem = elem;
  t.name = fmt::format("atomic<{}>", elem->name);
  return intern(std::move(t));
}
const Type* TypeTable::ptr(AddressSpace space, const Type* store, Access access) {
  return by_shape(
      {TypeKind::Ptr, store, static_cast<uint32_t>(space), static_cast<uint64_t>(access)},
      [&] { return make_ptr(space, store, access); });
}
const Type* TypeTable::make_ptr(AddressSpace space, const Type* store, Access access) {
  Type t;
  t.kind = TypeKind::Ptr;
  t.elem = store;
  t.space = space;
  t.access = access;
  t.name = fmt::format("ptr<{}, {}, {}>", spelling(space), store->name, spelling(access));
  auto key = fmt::format("ptr<{}, {}, {}>", spelling(space), key_of(store), spelling(access));
  auto it = interned_.find(key);
  if (it != interned_.end()) return it->second.get();
  auto owned = std::make_unique<Type>(std::move(t));
  const Type* p = owned.get();
  interned_.emplace(key, std::move(owned));
  return p;
}
bool is_storage(TextureKind kind) {
  return kind == TextureKind::Storage2d || kind == TextureKind::Storage2dArray ||
         kind == TextureKind::Storage3d;
}

const Type* TypeTable::storage_texture(TextureKind kind, std::string_view format, Access access,
                                       const Type* channel) {
  Type t;
  t.kind = TypeKind::Texture;
  t.elem = channel;
  t.texture = kind;
  t.texel_format = std::string(format);
  t.access = access;
  const char* base = kind == TextureKind::Storage2d        ? "texture_storage_2d"
                     : kind == TextureKind::Storage2dArray ? "texture_storage_2d_array"
                                                           : "texture_storage_3d";
  t.name = fmt::format("{}<{}, {}>", base, format, spelling(access));
  return intern(std::move(t));
}

const Type* TypeTable::texture(TextureKind kind, const Type* sampled) {
  static constexpr const char* names[] = {"texture_2d",         "texture_2d_array",
                                          "texture_cube",       "texture_cube_array",
                                          "texture_3d",         "texture_multisampled_2d",
                                          "texture_depth_2d",   "texture_depth_2d_array",
                                          "texture_depth_cube", "texture_depth_multisampled_2d",
                                          "texture_1d"};
  Type t;
  t.kind = TypeKind::Texture;
  t.elem = sampled;
  t.texture = kind;
  t.name = sampled ? fmt::format("{}<{}>", names[static_cast<int>(kind)], sampled->name)
                   : std::string(names[static_cast<int>(kind)]);
  return intern(std::move(t));
}
const Type* TypeTable::sampler(bool comparison) {
  Type t;
  t.kind = TypeKind::Sampler;
  t.comparison = comparison;
  t.name = comparison ? "sampler_comparison" : "sampler";
  return intern(std::move(t));
}
const Type* TypeTable::binding_array(const Type* elem, uint64_t count) {
  Type t;
  t.kind = TypeKind::BindingArray;
  t.elem = elem;
  t.count = count;
  t.name = count ? fmt::format("binding_array<{}, {}>", elem->name, count)
                 : fmt::format("binding_array<{}>", elem->name);
  return intern(std::move(t));
}
const Type* TypeTable::find_struct(std::string_view name) const {
  for (const auto& s : structs_)
    if (s->name == name) return s.get();
  return nullptr;
}

Type* TypeTable::new_struct(std::string name) {
  auto owned = std::make_unique<Type>();
  owned->kind = TypeKind::Struct;
  owned->name = std::move(name);
  structs_.push_back(std::move(owned));
  return structs_.back().get();
}
const Type* TypeTable::concretize(const Type* t) {
  switch (t->kind) {
    case TypeKind::AbstractInt: return i32_;
    case TypeKind::AbstractFloat: return f32_;
    case TypeKind::Vector: return vec(t->width, concretize(t->elem));
    case TypeKind::Matrix: return mat(t->width, t->rows, concretize(t->elem));
    case TypeKind::Array: return t->elem->is_abstract() ? array(concretize(t->elem), t->count) : t;
    default: return t;
  }
}
const Type* TypeTable::with_scalar(const Type* t, const Type* s) {
  if (t->kind == TypeKind::Vector) return vec(t->width, s);
  if (t->kind == TypeKind::Matrix) return mat(t->width, t->rows, s);
  if (t->kind == TypeKind::Array) return array(with_scalar(t->elem, s), t->count);
  return s;
}

uint32_t align_of(const Type* t) {
  switch (t->kind) {
    case TypeKind::Bool:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Atomic: return 4;
    case TypeKind::Vector: return t->width == 2 ? 8 : 16;
    case TypeKind::Matrix: return t->rows == 2 ? 8 : 16;
    case TypeKind::Array: return align_of(t->elem);
    case TypeKind::Struct: return t->struct_align;
    default: return 4;
  }
}

uint64_t size_of(const Type* t) {
  switch (t->kind) {
    case TypeKind::Bool:
    case TypeKind::I32:
    case TypeKind::U32:
    case TypeKind::F32:
    case TypeKind::Atomic: return 4;
    case TypeKind::Vector: return 4ull * t->width;
    case TypeKind::Matrix: return uint64_t{t->width} * round_up(align_of(t), 4ull * t->rows);
    case TypeKind::Array: {
      const uint64_t stride = round_up(align_of(t->elem), size_of(t->elem));
      return (t->count ? t->count : 1) * stride;
    }
    case TypeKind::Struct: return t->struct_size;
    default: return 0;
  }
}

std::optional<int> conversion_rank(const Type* from, const Type* to) {
  if (from == to) return 0;
  if (from->kind == TypeKind::AbstractFloat) {
    if (to->kind == TypeKind::F32) return 1;
    return std::nullopt;
  }
  if (from->kind == TypeKind::AbstractInt) {
    switch (to->kind) {
      case TypeKind::I32: return 3;
      case TypeKind::U32: return 4;
      case TypeKind::AbstractFloat: return 5;
      case TypeKind::F32: return 6;
      default: return std::nullopt;
    }
  }
  if ((from->kind == TypeKind::Vector && to->kind == TypeKind::Vector &&
       from->width == to->width) ||
      (from->kind == TypeKind::Matrix && to->kind == TypeKind::Matrix && from->width == to->width &&
       from->rows == to->rows) ||
      (from->kind == TypeKind::Array && to->kind == TypeKind::Array && from->count == to->count))
    return conversion_rank(from->elem, to->elem);
  return std::nullopt;
}

}  // namespace qm_wgsl
