#pragma once
// WGSL types, interned in a TypeTable so that equal types are the same pointer, and constant
// values of the evaluator.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm_wgsl {

struct Expr;  // ast.hpp

enum class AddressSpace : uint8_t { Function, Private, Workgroup, Uniform, Storage, Handle };
enum class Access : uint8_t { Read, Write, ReadWrite };
// When an expression's value is known: at shader creation, at pipeline creation, or at run time.
enum class Stage : uint8_t { Const, Override, Runtime };

std::string_view spelling(AddressSpace space);
std::string_view spelling(Access access);

enum class TypeKind : uint8_t {
  Void,
  Bool,
  AbstractInt,
  AbstractFloat,
  I32,
  U32,
  F32,
  Vector,
  Matrix,
  Array,
  Struct,
  Atomic,
  Ptr,
  Texture,
  Sampler,
  BindingArray,
};

enum class TextureKind : uint8_t {
  T2d,
  T2dArray,
  Cube,
  CubeArray,
  T3d,
  Multisampled2d,
  Depth2d,
  Depth2dArray,
  DepthCube,
  DepthMultisampled2d,
  T1d,
  Storage2d,
  Storage2dArray,
  Storage3d,
};
bool is_storage(TextureKind kind);

struct StructMemberInfo {
  std::string name;
  const struct Type* type = nullptr;
  uint32_t offset = 0;
  uint32_t align = 0;
  uint32_t size = 0;
  // Entry-point IO attributes.
  std::optional<uint32_t> location;
  std::string builtin;  // empty when none
  std::string interpolate;
  std::string interpolate_sampling;  // empty, "center", "centroid", "sample", "first" or "either"
};

struct Type {
  TypeKind kind = TypeKind::Void;
  const Type* elem = nullptr;  // vector/matrix component, array/atomic/binding-array element,
                               // pointer store type, texture sampled type
  uint32_t width = 0;          // vector size, matrix columns
  uint32_t rows = 0;           // matrix rows
  uint64_t count = 0;          // array/binding-array element count; 0 = runtime- or override-sized
  const Expr* count_expr = nullptr;             // an override-sized array's element count
  AddressSpace space = AddressSpace::Function;  // pointer
  Access access = Access::ReadWrite;            // pointer
  TextureKind texture = TextureKind::T2d;
  std::string texel_format;  // storage textures: "rgba8unorm", ...; `access` is their access
  bool comparison = false;   // sampler_comparison
  // Struct
  std::string name;  // the struct's name; for other types the WGSL spelling
  std::vector<StructMemberInfo> members;
  uint32_t struct_align = 0;
  uint32_t struct_size = 0;
  uint32_t decl_begin = 0;  // source offset of the struct's name, for notes

  bool is_scalar() const;
  bool is_numeric_scalar() const;
  bool is_abstract() const;  // contains an abstract numeric type
  bool is_integer_scalar() const;
  bool is_float_scalar() const;
  bool is_constructible() const;
  bool is_host_shareable() const;
  bool has_fixed_footprint() const;
  bool is_override_sized() const { return kind == TypeKind::Array && count_expr; }
  const Type* scalar() const;  // the scalar of a scalar/vector/matrix, else null
};

// Owns every type of a module. Lookups create on first use.
class TypeTable {
 public:
  TypeTable();
  const Type* void_type() const { return void_; }
  const Type* boolean() const { return bool_; }
  const Type* abstract_int() const { return aint_; }
  const Type* abstract_float() const { return afloat_; }
  const Type* i32() const { return i32_; }
  const Type* u32() const { return u32_; }
  const Type* f32() const { return f32_; }
  const Type* vec(uint32_t n, const Type* elem);
  const Type* mat(uint32_t columns, uint32_t rows, const Type* elem);
  const Type* array(const Type* elem, uint64_t count);
  // An array whose element count is the override expression `count`, spelled `spelling`. Two
  // such types are the same only when their counts name the same override (`same_count`, its
  // declaration); otherwise each expression makes a type of its own (`same_count` null).
  const Type* override_array(const Type* elem, const Expr* count, std::string_view spelling,
                             const void* same_count);
  const Type* atomic(const Type* elem);
  const Type* ptr(AddressSpace space, const Type* store, Access access);
  const Type* texture(TextureKind kind, const Type* sampled);
  // `channel` is the format's channel type (f32, i32 or u32).
  const Type* storage_texture(TextureKind kind, std::string_view format, Access access,
                              const Type* channel);
  const Type* sampler(bool comparison);
  const Type* binding_array(const Type* elem, uint64_t count);
  // A new struct type (structs are nominal, never interned).
  Type* new_struct(std::string name);
  // The first struct made with `name`, if any (for the builtin result structs).
  const Type* find_struct(std::string_view name) const;
  // The same shape with each abstract scalar replaced by its concrete default (i32 or f32).
  const Type* concretize(const Type* t);
  // `t` with its scalar replaced by `scalar` (for vectors and matrices; scalars give `scalar`).
  const Type* with_scalar(const Type* t, const Type* scalar);

 private:
  struct Shape {
    TypeKind kind;
    const Type* elem;
    uint32_t a;  // vector size, matrix columns, pointer address space
    uint64_t b;  // matrix rows, array count, pointer access
    bool operator==(const Shape&) const = default;
  };
  struct ShapeHash {
    size_t operator()(const Shape& k) const;
  };
  template <class Make>
  const Type* by_shape(const Shape& shape, Make make);
  const Type* make_vec(uint32_t n, const Type* elem);
  const Type* make_mat(uint32_t columns, uint32_t rows, const Type* elem);
  const Type* make_array(const Type* elem, uint64_t count);
  const Type* make_ptr(AddressSpace space, const Type* store, Access access);
  const Type* intern(Type t);
  std::map<std::string, std::unique_ptr<Type>> interned_;
  std::unordered_map<Shape, const Type*, ShapeHash> shapes_;
  std::vector<std::unique_ptr<Type>> structs_;
  std::vector<std::unique_ptr<Type>> override_arrays_;
  const Type* void_;
  const Type* bool_;
  const Type* aint_;
  const Type* afloat_;
  const Type* i32_;
  const Type* u32_;
  const Type* f32_;
};

// The WGSL spelling of a type ("vec3<f32>", "array<u32, 4>", a struct's name).
std::string type_name(const Type* t);

// Alignment and size in bytes of a host-shareable or fixed-footprint type (WGSL "Memory
// layout"); `uniform` applies the uniform address space's stricter rules to arrays and structs.
uint32_t align_of(const Type* t);
// `n` rounded up to a multiple of `k`.
constexpr uint64_t round_up(uint64_t k, uint64_t n) { return (n + k - 1) / k * k; }
uint64_t size_of(const Type* t);

// Conversion rank of an automatic conversion from `from` to `to`, or no value when there is
// none (WGSL "Conversion rank").
std::optional<int> conversion_rank(const Type* from, const Type* to);

// A constant value: a flat list of scalar components in the order of the type's storage
// (vector components, matrix columns then rows, array elements, struct members).
struct Scalar {
  bool b = false;
  int64_t i = 0;   // abstract-int, i32 and u32
  double f = 0.0;  // abstract-float and f32
};
// The components of a value. Most constants are one scalar (every literal is), so one is kept
// in place and only longer lists take memory of their own.
class Scalars {
 public:
  Scalars() = default;
  Scalars(std::initializer_list<Scalar> list) { assign(list.begin(), list.end()); }
  Scalars(size_t n, const Scalar& s) {
    reserve(n);
    for (size_t k = 0; k < n; ++k) push_back(s);
  }
  Scalars(const Scalars& o) { assign(o.begin(), o.end()); }
  Scalars(Scalars&& o) noexcept { take(o); }
  Scalars& operator=(const Scalars& o) {
    if (this != &o) {
      clear();
      assign(o.begin(), o.end());
    }
    return *this;
  }
  Scalars& operator=(Scalars&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~Scalars() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Scalar* begin() { return data(); }
  Scalar* end() { return data() + size_; }
  const Scalar* begin() const { return data(); }
  const Scalar* end() const { return data() + size_; }
  Scalar& operator[](size_t k) { return data()[k]; }
  const Scalar& operator[](size_t k) const { return data()[k]; }
  Scalar& back() { return data()[size_ - 1]; }
  void clear() { size_ = 0; }
  void push_back(const Scalar& s) {
    if (size_ == capacity_) reserve(capacity_ * 2);
    data()[size_++] = s;
  }
  void resize(size_t n) {
    reserve(n);
    for (size_t k = size_; k < n; ++k) data()[k] = Scalar{};
    size_ = n;
  }
  void assign(const Scalar* first, const Scalar* last) {
    clear();
    insert(end(), first, last);
  }
  // Only at the end, which is all the evaluator needs.
  void insert(const Scalar* at, const Scalar* first, const Scalar* last) {
    (void)at;
    const size_t n = static_cast<size_t>(last - first);
    if (size_ + n > capacity_) reserve(std::max<size_t>(size_ + n, 2 * size_t{capacity_}));
    for (size_t k = 0; k < n; ++k) data()[size_ + k] = first[k];
    size_ += n;
  }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    Scalar* grown = new Scalar[n];
    for (size_t k = 0; k < size_; ++k) grown[k] = data()[k];
    release();
    heap_ = grown;
    capacity_ = n;
  }

 private:
  Scalar* data() { return capacity_ == 1 ? &one_ : heap_; }
  const Scalar* data() const { return capacity_ == 1 ? &one_ : heap_; }
  void release() {
    if (capacity_ > 1) delete[] heap_;
    capacity_ = 1;
  }
  void take(Scalars& o) {
    size_ = o.size_;
    capacity_ = o.capacity_;
    if (capacity_ == 1)
      one_ = o.one_;
    else
      heap_ = o.heap_;
    o.capacity_ = 1;
    o.size_ = 0;
  }
  union {
    Scalar one_{};
    Scalar* heap_;
  };
  uint32_t size_ = 0;
  uint32_t capacity_ = 1;
};

struct Value {
  Scalars c;
};

}  // namespace qm_wgsl
