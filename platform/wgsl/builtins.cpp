// The builtin function table and the evaluation of its rows in constant expressions.
//
// Sections: constant evaluation (shared steps, then one group per family: numeric, bits,
// vectors and matrices, logical and reinterpreting, packing); the table's rows; lookups.

#include "platform/wgsl/builtins.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <unordered_map>

#include "base/assert.hpp"

namespace qm_wgsl {

namespace {

using B = Builtin;
using F = BuiltinFamily;
using R = BuiltinRule;
using Fx = FixedType;

// ---- constant evaluation: shared steps ------------------------------------------------------
//
// Values are computed as WGSL's abstract types are, in 64-bit integers and doubles; f32 results
// are then rounded to f32. Every result that WGSL makes a shader-creation error (a value that
// is not finite or does not fit its type, a domain error, a bound the function rejects) is an
// error here, never a value.

const Type* scalar_of(const Type* t) {
  while (t->kind == TypeKind::Vector || t->kind == TypeKind::Matrix || t->kind == TypeKind::Array)
    t = t->elem;
  return t;
}
size_t width_of(const Type* t) {
  if (t->kind == TypeKind::Vector) return t->width;
  if (t->kind == TypeKind::Matrix) return size_t{t->width} * t->rows;
  return 1;
}
bool is_float(const Type* s) {
  return s->kind == TypeKind::F32 || s->kind == TypeKind::AbstractFloat;
}

std::unexpected<std::string> not_finite(const BuiltinDef& row) {
  return std::unexpected(fmt::format("{} has no finite value for these arguments", row.name));
}

// A computed component made a value of scalar type `s`: floats must be finite (and f32 ones in
// f32's range, then rounded to it); concrete integers wrap to their width.
std::expected<Scalar, std::string> settle(const BuiltinDef& row, const Type* s, Scalar r) {
  switch (s->kind) {
    case TypeKind::AbstractFloat:
      if (!std::isfinite(r.f)) return not_finite(row);
      break;
    case TypeKind::F32:
      if (!std::isfinite(r.f)) return not_finite(row);
      if (std::fabs(r.f) > FLT_MAX)
        return std::unexpected(fmt::format("value {} cannot be represented as f32", r.f));
      r.f = static_cast<double>(static_cast<float>(r.f));
      break;
    case TypeKind::I32: r.i = static_cast<int32_t>(static_cast<uint32_t>(r.i)); break;
    case TypeKind::U32: r.i = static_cast<uint32_t>(r.i); break;
    default: break;
  }
  return r;
}

// Component k of argument j; a scalar argument stands for every component (mix's blend
// factor, select's condition, extractBits' offset).
const Scalar& at(const ConstCall& c, size_t j, size_t k) {
  const Scalars& v = c.args[j]->c;
  return v[v.size() == 1 ? 0 : k];
}

// Applies `f` to each component of the result: f(k) gives component k, or an error.
template <class Fn>
ConstResult each(const BuiltinDef& row, const ConstCall& c, Fn f) {
  const Type* s = scalar_of(c.result);
  Value v;
  const size_t n = width_of(c.result);
  v.c.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    const std::expected<Scalar, std::string> r = f(k);
    if (!r) return std::unexpected(r.error());
    const auto settled = settle(row, s, *r);
    if (!settled) return std::unexpected(settled.error());
    v.c.push_back(*settled);
  }
  return v;
}

Scalar of_float(double f) { return Scalar{.f = f}; }
Scalar of_int(int64_t i) { return Scalar{.i = i}; }

// ---- constant evaluation: numeric -----------------------------------------------------------

// A component-wise float function of one argument, its domain checked by the result.
ConstResult eval_math(const BuiltinDef& row, const ConstCall& c) {
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    return of_float(row.math(at(c, 0, k).f));
  });
}

ConstResult eval_float2(const BuiltinDef& row, const ConstCall& c) {
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const double a = at(c, 0, k).f, b = at(c, 1, k).f;
    switch (row.id) {
      case B::Atan2: return of_float(std::atan2(a, b));
      case B::Pow: return of_float(std::pow(a, b));
      default: return of_float(b >= a ? 1.0 : 0.0);  // step(edge, x)
    }
  });
}

ConstResult eval_float3(const BuiltinDef& row, const ConstCall& c) {
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const double a = at(c, 0, k).f, b = at(c, 1, k).f, x = at(c, 2, k).f;
    switch (row.id) {
      case B::Smoothstep: {
        if (a == b)
          return std::unexpected(std::string("the low and high edges of smoothstep are equal"));
        const double t = std::clamp((x - a) / (b - a), 0.0, 1.0);
        return of_float(t * t * (3.0 - 2.0 * t));
      }
      case B::Fma: return of_float(std::fma(a, b, x));
      default: return of_float(a * (1.0 - x) + b * x);  // mix
    }
  });
}

ConstResult eval_quantize(const BuiltinDef& row, const ConstCall& c) {
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const double x = at(c, 0, k).f;
    // Beyond the largest finite f16 is an error, even where rounding would land on it.
    if (std::fabs(static_cast<float>(x)) > 65504.0f)
      return std::unexpected(std::string("the value is outside the range of f16"));
    return of_float(static_cast<double>(static_cast<_Float16>(static_cast<float>(x))));
  });
}

// abs, sign, min, max and clamp, on floats and integers alike.
ConstResult eval_number(const BuiltinDef& row, const ConstCall& c) {
  const Type* s = scalar_of(c.result);
  const bool fl = is_float(s);
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const Scalar& x = at(c, 0, k);
    switch (row.id) {
      case B::Abs:
        // The most negative integer is its own absolute value, as its negation is.
        if (fl) return of_float(std::fabs(x.f));
        if (x.i == INT64_MIN) return x;
        return of_int(x.i < 0 ? -x.i : x.i);
      case B::Sign:
        if (fl) return of_float(x.f > 0.0 ? 1.0 : x.f < 0.0 ? -1.0 : 0.0);
        return of_int(x.i > 0 ? 1 : x.i < 0 ? -1 : 0);
      case B::Min:
      case B::Max: {
        const Scalar& y = at(c, 1, k);
        const bool less = fl ? x.f < y.f : x.i < y.i;
        return (row.id == B::Min) == less ? x : y;
      }
      default: {  // clamp
        const Scalar &lo = at(c, 1, k), &hi = at(c, 2, k);
        if (fl ? lo.f > hi.f : lo.i > hi.i)
          return std::unexpected(
              fl ? fmt::format("the low bound of clamp, {}, is greater than its high bound, {}",
                               lo.f, hi.f)
                 : fmt::format("the low bound of clamp, {}, is greater than its high bound, {}",
                               lo.i, hi.i));
        if (fl) return of_float(std::min(std::max(x.f, lo.f), hi.f));
        return of_int(std::min(std::max(x.i, lo.i), hi.i));
      }
    }
  });
}

// ---- constant evaluation: bits --------------------------------------------------------------

ConstResult eval_integer_bits(const BuiltinDef& row, const ConstCall& c) {
  const bool is_signed = scalar_of(c.result)->kind == TypeKind::I32;
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    uint32_t u = static_cast<uint32_t>(at(c, 0, k).i);
    switch (row.id) {
      case B::CountLeadingZeros: return of_int(std::countl_zero(u));
      case B::CountOneBits: return of_int(std::popcount(u));
      case B::CountTrailingZeros: return of_int(std::countr_zero(u));
      case B::FirstLeadingBit:
        // Of a negative value, the highest bit that differs from the sign.
        if (is_signed && (u >> 31)) u = ~u;
        return of_int(u == 0 ? -1 : 31 - std::countl_zero(u));
      case B::FirstTrailingBit: return of_int(u == 0 ? -1 : std::countr_zero(u));
      default: {  // reverseBits
        uint32_t r = 0;
        for (int b = 0; b < 32; ++b) r |= ((u >> b) & 1u) << (31 - b);
        return of_int(r);
      }
    }
  });
}

// extractBits and insertBits: the bits [offset, offset + count) of the value, which must lie
// within its 32 bits in a constant expression.
ConstResult eval_bits(const BuiltinDef& row, const ConstCall& c) {
  const bool is_signed = scalar_of(c.result)->kind == TypeKind::I32;
  const size_t k0 = row.id == B::ExtractBits ? 1 : 2;
  const uint64_t offset = static_cast<uint32_t>(c.args[k0]->c[0].i);
  const uint64_t count = static_cast<uint32_t>(c.args[k0 + 1]->c[0].i);
  if (offset + count > 32)
    return std::unexpected(
        fmt::format("the offset {} and count {} of {} reach past the value's 32 bits", offset,
                    count, row.name));
  const uint32_t ones = count == 32 ? ~0u : (1u << count) - 1u;
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const uint32_t e = static_cast<uint32_t>(at(c, 0, k).i);
    if (row.id == B::InsertBits) {
      if (count == 0) return of_int(e);
      const uint32_t mask = ones << offset;
      return of_int((e & ~mask) | ((static_cast<uint32_t>(at(c, 1, k).i) << offset) & mask));
    }
    if (count == 0) return of_int(0);
    uint32_t r = (e >> offset) & ones;
    if (is_signed && count < 32 && ((r >> (count - 1)) & 1u)) r |= ~ones;  // sign-extend
    return of_int(r);
  });
}

// ---- constant evaluation: vectors and matrices ----------------------------------------------

// The dot product of arguments j and k: floats in double, concrete integers wrapping, abstract
// integers checked for overflow.
std::expected<Scalar, std::string> dot_of(const ConstCall& c, size_t j, size_t k) {
  const Type* s = scalar_of(c.types[j]);
  const size_t n = width_of(c.types[j]);
  if (is_float(s)) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) sum += at(c, j, i).f * at(c, k, i).f;
    return of_float(sum);
  }
  __int128 sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += static_cast<__int128>(at(c, j, i).i) * at(c, k, i).i;
    if (s->kind == TypeKind::AbstractInt && (sum < INT64_MIN || sum > INT64_MAX))
      return std::unexpected(std::string("arithmetic overflow in a constant expression"));
    if (s->kind != TypeKind::AbstractInt) sum = static_cast<uint32_t>(static_cast<uint64_t>(sum));
  }
  return of_int(static_cast<int64_t>(sum));
}

double length_of(const ConstCall& c, size_t j) {
  double sum = 0.0;
  for (size_t i = 0; i < width_of(c.types[j]); ++i) sum += at(c, j, i).f * at(c, j, i).f;
  return std::sqrt(sum);
}

ConstResult eval_dot(const BuiltinDef& row, const ConstCall& c) {
  return each(row, c, [&](size_t) { return dot_of(c, 0, 1); });
}

ConstResult eval_geometry(const BuiltinDef& row, const ConstCall& c) {
  switch (row.id) {
    case B::Length:
      return each(row, c, [&](size_t) -> std::expected<Scalar, std::string> {
        return of_float(length_of(c, 0));
      });
    case B::Distance:
      return each(row, c, [&](size_t) -> std::expected<Scalar, std::string> {
        double sum = 0.0;
        for (size_t i = 0; i < width_of(c.types[0]); ++i) {
          const double d = at(c, 0, i).f - at(c, 1, i).f;
          sum += d * d;
        }
        return of_float(std::sqrt(sum));
      });
    case B::Normalize: {
      const double l = length_of(c, 0);
      return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
        return of_float(at(c, 0, k).f / l);
      });
    }
    case B::Cross:
      return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
        const size_t a = (k + 1) % 3, b = (k + 2) % 3;
        return of_float(at(c, 0, a).f * at(c, 1, b).f - at(c, 0, b).f * at(c, 1, a).f);
      });
    case B::Reflect: {  // e1 - 2 dot(e2, e1) e2
      const double d = dot_of(c, 1, 0)->f;
      return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
        return of_float(at(c, 0, k).f - 2.0 * d * at(c, 1, k).f);
      });
    }
    case B::FaceForward: {  // e1 if dot(e2, e3) < 0, else -e1
      const bool keep = dot_of(c, 1, 2)->f < 0.0;
      return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
        return of_float(keep ? at(c, 0, k).f : -at(c, 0, k).f);
      });
    }
    default: {  // refract(e1, e2, eta)
      const double d = dot_of(c, 1, 0)->f, eta = c.args[2]->c[0].f;
      const double kk = 1.0 - eta * eta * (1.0 - d * d);
      return each(row, c, [&](size_t i) -> std::expected<Scalar, std::string> {
        if (kk < 0.0) return of_float(0.0);
        return of_float(eta * at(c, 0, i).f - (eta * d + std::sqrt(kk)) * at(c, 1, i).f);
      });
    }
  }
}

// The determinant of the n x n matrix `m`, column-major (element (column, row) at
// column * n + row), by cofactors along row 0.
double determinant_of(size_t n, const std::array<double, 16>& m) {
  if (n == 1) return m[0];
  double sum = 0.0;
  for (size_t col = 0; col < n; ++col) {
    std::array<double, 16> minor{};
    for (size_t c2 = 0; c2 + 1 < n; ++c2)
      for (size_t r2 = 0; r2 + 1 < n; ++r2)
        minor[c2 * (n - 1) + r2] = m[(c2 < col ? c2 : c2 + 1) * n + r2 + 1];
    sum += (col % 2 ? -1.0 : 1.0) * m[col * n] * determinant_of(n - 1, minor);
  }
  return sum;
}

ConstResult eval_matrix(const BuiltinDef& row, const ConstCall& c) {
  const Type* t = c.types[0];
  const Scalars& v = c.args[0]->c;
  if (row.id == B::Determinant) {
    std::array<double, 16> m{};
    for (size_t k = 0; k < v.size(); ++k) m[k] = v[k].f;
    return each(row, c, [&](size_t) -> std::expected<Scalar, std::string> {
      return of_float(determinant_of(t->width, m));
    });
  }
  // transpose: element (column i, row j) of the result is (column j, row i) of the argument.
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const size_t i = k / t->width, j = k % t->width;
    return v[j * t->rows + i];
  });
}

// ---- constant evaluation: logical, splitting and reinterpreting -----------------------------

ConstResult eval_all_any(const BuiltinDef& row, const ConstCall& c) {
  const Scalars& v = c.args[0]->c;
  const auto truth = [](const Scalar& x) { return x.b; };
  return Value{{Scalar{.b = row.id == B::All ? std::all_of(v.begin(), v.end(), truth)
                                             : std::any_of(v.begin(), v.end(), truth)}}};
}

ConstResult eval_select(const BuiltinDef& row, const ConstCall& c) {
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    return at(c, 2, k).b ? at(c, 1, k) : at(c, 0, k);
  });
}

ConstResult eval_ldexp(const BuiltinDef& row, const ConstCall& c) {
  // The exponent may not exceed the type's bias + 1, even where the value could still fit.
  const int64_t most = scalar_of(c.result)->kind == TypeKind::F32 ? 128 : 1024;
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const int64_t e = at(c, 1, k).i;
    if (e > most)
      return std::unexpected(fmt::format("the exponent {} of ldexp is greater than {}", e, most));
    return of_float(std::ldexp(at(c, 0, k).f, static_cast<int>(std::max<int64_t>(e, -2000))));
  });
}

// modf and frexp: the struct's first member, then its second, each of the argument's shape.
ConstResult eval_split(const BuiltinDef& row, const ConstCall& c) {
  Value v, rest;
  for (const Scalar& x : c.args[0]->c) {
    Scalar f, w;
    if (row.id == B::Modf) {
      w.f = std::trunc(x.f);
      f.f = x.f - w.f;
    } else {
      int ex = 0;
      f.f = std::frexp(x.f, &ex);
      w.i = ex;
    }
    v.c.push_back(f);
    rest.c.push_back(w);
  }
  v.c.insert(v.c.end(), rest.c.begin(), rest.c.end());
  return v;
}

ConstResult eval_bitcast(const BuiltinDef& row, const ConstCall& c) {
  const Type* from = scalar_of(c.types[0]);
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const Scalar& x = at(c, 0, k);
    const uint32_t bits = from->kind == TypeKind::F32
                              ? std::bit_cast<uint32_t>(static_cast<float>(x.f))
                              : static_cast<uint32_t>(x.i);
    if (scalar_of(c.result)->kind == TypeKind::F32)
      return of_float(static_cast<double>(std::bit_cast<float>(bits)));
    return of_int(bits);
  });
}

// ---- constant evaluation: packing -----------------------------------------------------------

// Normalized and half-float packings: each component into `bits` bits, component 0 lowest.
ConstResult eval_pack_float(const BuiltinDef& row, const ConstCall& c) {
  const Scalars& v = c.args[0]->c;
  const unsigned bits = v.size() == 4 ? 8 : 16;
  uint64_t word = 0;
  for (size_t k = 0; k < v.size(); ++k) {
    const double x = v[k].f;
    int64_t q = 0;
    switch (row.id) {
      case B::Pack4x8snorm:
      case B::Pack2x16snorm: {
        const double scale = bits == 8 ? 127.0 : 32767.0;
        q = static_cast<int64_t>(std::floor(0.5 + scale * std::clamp(x, -1.0, 1.0)));
        break;
      }
      case B::Pack4x8unorm:
      case B::Pack2x16unorm: {
        const double scale = bits == 8 ? 255.0 : 65535.0;
        q = static_cast<int64_t>(std::floor(0.5 + scale * std::clamp(x, 0.0, 1.0)));
        break;
      }
      default:  // pack2x16float
        if (std::fabs(static_cast<float>(x)) > 65504.0f)
          return std::unexpected(std::string("the value is outside the range of f16"));
        q = std::bit_cast<uint16_t>(static_cast<_Float16>(static_cast<float>(x)));
        break;
    }
    word |= (static_cast<uint64_t>(q) & ((1u << bits) - 1u)) << (bits * k);
  }
  return Value{{of_int(static_cast<uint32_t>(word))}};
}

ConstResult eval_unpack_float(const BuiltinDef& row, const ConstCall& c) {
  const uint32_t word = static_cast<uint32_t>(c.args[0]->c[0].i);
  const size_t n = width_of(c.result);
  const unsigned bits = n == 4 ? 8 : 16;
  return each(row, c, [&](size_t k) -> std::expected<Scalar, std::string> {
    const uint32_t u = (word >> (bits * k)) & ((1u << bits) - 1u);
    const int64_t s = u >= (1u << (bits - 1)) ? int64_t{u} - (int64_t{1} << bits) : int64_t{u};
    switch (row.id) {
      case B::Unpack4x8snorm: return of_float(std::max(static_cast<double>(s) / 127.0, -1.0));
      case B::Unpack2x16snorm: return of_float(std::max(static_cast<double>(s) / 32767.0, -1.0));
      case B::Unpack4x8unorm: return of_float(static_cast<double>(u) / 255.0);
      case B::Unpack2x16unorm: return of_float(static_cast<double>(u) / 65535.0);
      default:  // unpack2x16float
        return of_float(static_cast<double>(std::bit_cast<_Float16>(static_cast<uint16_t>(u))));
    }
  });
}

// The 8-bit integer packings and the dot products of packed bytes.
ConstResult eval_pack_bytes(const BuiltinDef& row, const ConstCall& c) {
  bool sign = false, dot = false, unpack = false, clamp = false;
  switch (row.id) {
    case B::Pack4xI8: sign = true; break;
    case B::Pack4xI8Clamp: sign = clamp = true; break;
    case B::Pack4xU8Clamp: clamp = true; break;
    case B::Unpack4xI8: sign = unpack = true; break;
    case B::Unpack4xU8: unpack = true; break;
    case B::Dot4I8Packed: sign = dot = true; break;
    case B::Dot4U8Packed: dot = true; break;
    default: break;
  }
  auto byte = [sign](int64_t w, int k) -> int64_t {
    const int64_t v = (static_cast<uint32_t>(w) >> (8 * k)) & 0xff;
    return sign && v >= 128 ? v - 256 : v;
  };
  Value v;
  if (dot) {
    int64_t sum = 0;
    for (int k = 0; k < 4; ++k) sum += byte(c.args[0]->c[0].i, k) * byte(c.args[1]->c[0].i, k);
    v.c.push_back(Scalar{.i = sign ? static_cast<int64_t>(static_cast<int32_t>(sum))
                                   : static_cast<int64_t>(static_cast<uint32_t>(sum))});
  } else if (unpack) {
    for (int k = 0; k < 4; ++k) v.c.push_back(Scalar{.i = byte(c.args[0]->c[0].i, k)});
  } else {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) {
      int64_t x = c.args[0]->c[static_cast<size_t>(k)].i;
      if (clamp) x = sign ? std::clamp<int64_t>(x, -128, 127) : std::min<int64_t>(x, 255);
      w |= (static_cast<uint32_t>(x) & 0xffu) << (8 * k);
    }
    v.c.push_back(Scalar{.i = w});
  }
  return v;
}

// ---- the table's rows -----------------------------------------------------------------------

// Row shapes, so that each row reads as one line.
constexpr BuiltinDef numeric(std::string_view name, B id, R rule, uint8_t args, uint8_t components,
                             std::string_view glsl, ConstEval eval = nullptr) {
  return {.name = name,
          .id = id,
          .family = F::Numeric,
          .rule = rule,
          .args = args,
          .components = components,
          .eval = eval,
          .glsl = glsl};
}
// A component-wise float function: of one argument, `math` applied to each component;
// otherwise `eval`.
constexpr BuiltinDef floatwise(std::string_view name, B id, uint8_t args, std::string_view glsl,
                               double (*math)(double)) {
  BuiltinDef d = numeric(name, id, R::Componentwise, args, kFloat, glsl, eval_math);
  d.math = math;
  return d;
}
constexpr BuiltinDef floatwise(std::string_view name, B id, uint8_t args, std::string_view glsl,
                               ConstEval eval) {
  return numeric(name, id, R::Componentwise, args, kFloat, glsl, eval);
}
constexpr BuiltinDef derivative(std::string_view name, B id, std::string_view glsl) {
  BuiltinDef d = numeric(name, id, R::Derivative, 1, kFloat, glsl);
  d.stage = ShaderStage::Fragment;
  d.uniform_flow = true;
  return d;
}
constexpr BuiltinDef fixed(std::string_view name, B id, Fx p0, Fx p1, Fx result,
                           std::string_view glsl, ConstEval eval) {
  return {.name = name,
          .id = id,
          .family = F::Packing,
          .rule = R::Fixed,
          .eval = eval,
          .params = {p0, p1},
          .result = result,
          .glsl = glsl};
}
constexpr BuiltinDef of(F family, std::string_view name, B id, R rule, std::string_view glsl) {
  return {.name = name, .id = id, .family = family, .rule = rule, .glsl = glsl};
}
constexpr BuiltinDef synchronization(std::string_view name, B id, R rule, std::string_view glsl) {
  BuiltinDef d = of(F::Synchronization, name, id, rule, glsl);
  d.stage = ShaderStage::Compute;
  d.uniform_flow = true;
  return d;
}
// Textures are written by the writer's texture cases, never by a spelling.
constexpr BuiltinDef texture(std::string_view name, B id, bool implicit_derivatives = false) {
  BuiltinDef d = of(F::Texture, name, id, R::Texture, "");
  if (implicit_derivatives) {
    d.stage = ShaderStage::Fragment;
    d.uniform_flow = true;
  }
  return d;
}

constexpr uint8_t kInteger = kSint | kUint;
constexpr uint8_t kNumber = kFloat | kSint | kUint;

constexpr BuiltinDef kBuiltins[] = {
    floatwise("acos", B::Acos, 1, "acos", [](double x) { return std::acos(x); }),
    floatwise("acosh", B::Acosh, 1, "acosh", [](double x) { return std::acosh(x); }),
    floatwise("asin", B::Asin, 1, "asin", [](double x) { return std::asin(x); }),
    floatwise("asinh", B::Asinh, 1, "asinh", [](double x) { return std::asinh(x); }),
    floatwise("atan", B::Atan, 1, "atan", [](double x) { return std::atan(x); }),
    floatwise("atanh", B::Atanh, 1, "atanh", [](double x) { return std::atanh(x); }),
    floatwise("ceil", B::Ceil, 1, "ceil", [](double x) { return std::ceil(x); }),
    floatwise("cos", B::Cos, 1, "cos", [](double x) { return std::cos(x); }),
    floatwise("cosh", B::Cosh, 1, "cosh", [](double x) { return std::cosh(x); }),
    floatwise("degrees", B::Degrees, 1, "degrees", [](double x) { return x * 57.29577951308232; }),
    floatwise("exp", B::Exp, 1, "exp", [](double x) { return std::exp(x); }),
    floatwise("exp2", B::Exp2, 1, "exp2", [](double x) { return std::exp2(x); }),
    floatwise("floor", B::Floor, 1, "floor", [](double x) { return std::floor(x); }),
    floatwise("fract", B::Fract, 1, "fract", [](double x) { return x - std::floor(x); }),
    floatwise("inverseSqrt", B::InverseSqrt, 1, "inversesqrt",
              [](double x) { return 1.0 / std::sqrt(x); }),
    floatwise("log", B::Log, 1, "log", [](double x) { return std::log(x); }),
    floatwise("log2", B::Log2, 1, "log2", [](double x) { return std::log2(x); }),
    floatwise("radians", B::Radians, 1, "radians",
              [](double x) { return x * 0.017453292519943295; }),
    // WGSL rounds halves to even.
    floatwise("round", B::Round, 1, "roundEven", [](double x) { return std::nearbyint(x); }),
    floatwise("saturate", B::Saturate, 1, "clamp({0}, {t}(0.0), {t}(1.0))",
              [](double x) { return std::clamp(x, 0.0, 1.0); }),
    floatwise("sin", B::Sin, 1, "sin", [](double x) { return std::sin(x); }),
    floatwise("sinh", B::Sinh, 1, "sinh", [](double x) { return std::sinh(x); }),
    floatwise("sqrt", B::Sqrt, 1, "sqrt", [](double x) { return std::sqrt(x); }),
    floatwise("tan", B::Tan, 1, "tan", [](double x) { return std::tan(x); }),
    floatwise("tanh", B::Tanh, 1, "tanh", [](double x) { return std::tanh(x); }),
    floatwise("trunc", B::Trunc, 1, "trunc", [](double x) { return std::trunc(x); }),
    floatwise("atan2", B::Atan2, 2, "atan", eval_float2),
    floatwise("pow", B::Pow, 2, "pow", eval_float2),
    floatwise("step", B::Step, 2, "step", eval_float2),
    // By the formula, so that low above high is defined as WGSL defines it.
    floatwise("smoothstep", B::Smoothstep, 3, "qm_smoothstep({t}({0}), {t}({1}), {t}({2}))",
              eval_float3),
    floatwise("fma", B::Fma, 3, "fma", eval_float3),
    numeric("mix", B::Mix, R::Mix, 3, kFloat, "mix", eval_float3),
    numeric("quantizeToF16", B::QuantizeToF16, R::Quantize, 1, kFloat, "qm_quantize",
            eval_quantize),

    numeric("abs", B::Abs, R::Componentwise, 1, kNumber, "qm_abs", eval_number),
    numeric("sign", B::Sign, R::Componentwise, 1, kFloat | kSint | kAbstractInt, "sign",
            eval_number),
    numeric("min", B::Min, R::MinMax, 2, kNumber, "min", eval_number),
    numeric("max", B::Max, R::MinMax, 2, kNumber, "max", eval_number),
    numeric("clamp", B::Clamp, R::Componentwise, 3, kNumber, "clamp", eval_number),

    derivative("dpdx", B::Dpdx, "dFdx"),
    derivative("dpdxCoarse", B::DpdxCoarse, "dFdxCoarse"),
    derivative("dpdxFine", B::DpdxFine, "dFdxFine"),
    derivative("dpdy", B::Dpdy, "dFdy"),
    derivative("dpdyCoarse", B::DpdyCoarse, "dFdyCoarse"),
    derivative("dpdyFine", B::DpdyFine, "dFdyFine"),
    derivative("fwidth", B::Fwidth, "fwidth"),
    derivative("fwidthCoarse", B::FwidthCoarse, "fwidthCoarse"),
    derivative("fwidthFine", B::FwidthFine, "fwidthFine"),

    // Counts look at the bit pattern; findMSB of a signed value already skips the sign bits as
    // firstLeadingBit does, and both find* give -1 where WGSL gives all ones.
    numeric("countLeadingZeros", B::CountLeadingZeros, R::IntegerBits, 1, kInteger,
            "{t}(31 - findMSB({u}({0})))", eval_integer_bits),
    numeric("countOneBits", B::CountOneBits, R::IntegerBits, 1, kInteger, "bitCount",
            eval_integer_bits),
    numeric("countTrailingZeros", B::CountTrailingZeros, R::IntegerBits, 1, kInteger,
            "{t}(min({u}(findLSB({u}({0}))), {u}(32u)))", eval_integer_bits),
    numeric("firstLeadingBit", B::FirstLeadingBit, R::IntegerBits, 1, kInteger, "{t}(findMSB({0}))",
            eval_integer_bits),
    numeric("firstTrailingBit", B::FirstTrailingBit, R::IntegerBits, 1, kInteger,
            "{t}(findLSB({0}))", eval_integer_bits),
    numeric("reverseBits", B::ReverseBits, R::IntegerBits, 1, kInteger, "bitfieldReverse",
            eval_integer_bits),
    numeric("extractBits", B::ExtractBits, R::Bits, 3, kInteger,
            "qm_extract_bits({0}, uint({1}), uint({2}))", eval_bits),
    numeric("insertBits", B::InsertBits, R::Bits, 4, kInteger,
            "qm_insert_bits({0}, {1}, uint({2}), uint({3}))", eval_bits),

    numeric("dot", B::Dot, R::Dot, 2, 0, "qm_dot", eval_dot),
    numeric("cross", B::Cross, R::Cross, 2, kFloat, "cross", eval_geometry),
    numeric("length", B::Length, R::Length, 1, kFloat, "length", eval_geometry),
    numeric("distance", B::Distance, R::Length, 2, kFloat, "distance", eval_geometry),
    numeric("normalize", B::Normalize, R::FloatVector, 1, kFloat, "normalize", eval_geometry),
    numeric("reflect", B::Reflect, R::FloatVector, 2, kFloat, "reflect", eval_geometry),
    numeric("faceForward", B::FaceForward, R::FloatVector, 3, kFloat, "faceforward", eval_geometry),
    numeric("refract", B::Refract, R::Refract, 3, kFloat, "refract", eval_geometry),
    numeric("determinant", B::Determinant, R::Determinant, 1, 0, "determinant", eval_matrix),
    numeric("transpose", B::Transpose, R::Transpose, 1, 0, "transpose", eval_matrix),

    numeric("all", B::All, R::AllAny, 1, 0, "all", eval_all_any),
    numeric("any", B::Any, R::AllAny, 1, 0, "any", eval_all_any),
    numeric("select", B::Select, R::Select, 3, 0, "", eval_select),
    numeric("ldexp", B::Ldexp, R::Ldexp, 2, kFloat, "ldexp", eval_ldexp),
    numeric("modf", B::Modf, R::SplitFloat, 1, kFloat, "modf", eval_split),
    numeric("frexp", B::Frexp, R::SplitFloat, 1, kFloat, "frexp", eval_split),
    numeric("bitcast", B::Bitcast, R::Bitcast, 1, 0, "", eval_bitcast),

    fixed("pack4x8snorm", B::Pack4x8snorm, Fx::Vec4F32, Fx::None, Fx::U32, "packSnorm4x8",
          eval_pack_float),
    fixed("pack4x8unorm", B::Pack4x8unorm, Fx::Vec4F32, Fx::None, Fx::U32, "packUnorm4x8",
          eval_pack_float),
    fixed("pack2x16snorm", B::Pack2x16snorm, Fx::Vec2F32, Fx::None, Fx::U32, "packSnorm2x16",
          eval_pack_float),
    fixed("pack2x16unorm", B::Pack2x16unorm, Fx::Vec2F32, Fx::None, Fx::U32, "packUnorm2x16",
          eval_pack_float),
    fixed("pack2x16float", B::Pack2x16float, Fx::Vec2F32, Fx::None, Fx::U32, "packHalf2x16",
          eval_pack_float),
    fixed("unpack4x8snorm", B::Unpack4x8snorm, Fx::U32, Fx::None, Fx::Vec4F32, "unpackSnorm4x8",
          eval_unpack_float),
    fixed("unpack4x8unorm", B::Unpack4x8unorm, Fx::U32, Fx::None, Fx::Vec4F32, "unpackUnorm4x8",
          eval_unpack_float),
    fixed("unpack2x16snorm", B::Unpack2x16snorm, Fx::U32, Fx::None, Fx::Vec2F32, "unpackSnorm2x16",
          eval_unpack_float),
    fixed("unpack2x16unorm", B::Unpack2x16unorm, Fx::U32, Fx::None, Fx::Vec2F32, "unpackUnorm2x16",
          eval_unpack_float),
    fixed("unpack2x16float", B::Unpack2x16float, Fx::U32, Fx::None, Fx::Vec2F32, "unpackHalf2x16",
          eval_unpack_float),
    fixed("pack4xI8", B::Pack4xI8, Fx::Vec4I32, Fx::None, Fx::U32, "qm_pack4x8(uvec4({0}))",
          eval_pack_bytes),
    fixed("pack4xU8", B::Pack4xU8, Fx::Vec4U32, Fx::None, Fx::U32, "qm_pack4x8(uvec4({0}))",
          eval_pack_bytes),
    fixed("pack4xI8Clamp", B::Pack4xI8Clamp, Fx::Vec4I32, Fx::None, Fx::U32,
          "qm_pack4x8(uvec4(clamp({0}, ivec4(-128), ivec4(127))))", eval_pack_bytes),
    fixed("pack4xU8Clamp", B::Pack4xU8Clamp, Fx::Vec4U32, Fx::None, Fx::U32,
          "qm_pack4x8(min({0}, uvec4(255u)))", eval_pack_bytes),
    fixed("unpack4xI8", B::Unpack4xI8, Fx::U32, Fx::None, Fx::Vec4I32, "qm_unpack4xI8",
          eval_pack_bytes),
    fixed("unpack4xU8", B::Unpack4xU8, Fx::U32, Fx::None, Fx::Vec4U32, "qm_unpack4xU8",
          eval_pack_bytes),
    fixed("dot4I8Packed", B::Dot4I8Packed, Fx::U32, Fx::U32, Fx::I32, "qm_dot4I8", eval_pack_bytes),
    fixed("dot4U8Packed", B::Dot4U8Packed, Fx::U32, Fx::U32, Fx::U32, "qm_dot4U8", eval_pack_bytes),

    of(F::Array, "arrayLength", B::ArrayLength, R::ArrayLength, "uint({0}.length())"),

    synchronization("workgroupBarrier", B::WorkgroupBarrier, R::Barrier, "barrier()"),
    synchronization("storageBarrier", B::StorageBarrier, R::Barrier,
                    "(memoryBarrierBuffer(), barrier())"),
    synchronization("textureBarrier", B::TextureBarrier, R::Barrier,
                    "(memoryBarrierImage(), barrier())"),
    synchronization("workgroupUniformLoad", B::WorkgroupUniformLoad, R::UniformLoad, ""),

    // GLSL has no atomic load, store or subtraction: they are read-modify-writes that change
    // nothing, exchange, and add the negation.
    of(F::Atomic, "atomicLoad", B::AtomicLoad, R::AtomicLoad, ""),
    of(F::Atomic, "atomicStore", B::AtomicStore, R::AtomicStore, "atomicExchange({0}, {1})"),
    of(F::Atomic, "atomicAdd", B::AtomicAdd, R::AtomicReadModifyWrite, "atomicAdd"),
    of(F::Atomic, "atomicSub", B::AtomicSub, R::AtomicReadModifyWrite, "atomicAdd({0}, -({1}))"),
    of(F::Atomic, "atomicMax", B::AtomicMax, R::AtomicReadModifyWrite, "atomicMax"),
    of(F::Atomic, "atomicMin", B::AtomicMin, R::AtomicReadModifyWrite, "atomicMin"),
    of(F::Atomic, "atomicAnd", B::AtomicAnd, R::AtomicReadModifyWrite, "atomicAnd"),
    of(F::Atomic, "atomicOr", B::AtomicOr, R::AtomicReadModifyWrite, "atomicOr"),
    of(F::Atomic, "atomicXor", B::AtomicXor, R::AtomicReadModifyWrite, "atomicXor"),
    of(F::Atomic, "atomicExchange", B::AtomicExchange, R::AtomicReadModifyWrite, "atomicExchange"),
    of(F::Atomic, "atomicCompareExchangeWeak", B::AtomicCompareExchangeWeak,
       R::AtomicCompareExchange, ""),

    // Sampling with implicit derivatives needs the fragment stage and uniform control flow.
    texture("textureSample", B::TextureSample, true),
    texture("textureSampleBias", B::TextureSampleBias, true),
    texture("textureSampleCompare", B::TextureSampleCompare, true),
    texture("textureSampleLevel", B::TextureSampleLevel),
    texture("textureSampleGrad", B::TextureSampleGrad),
    texture("textureSampleCompareLevel", B::TextureSampleCompareLevel),
    texture("textureGather", B::TextureGather),
    texture("textureGatherCompare", B::TextureGatherCompare),
    texture("textureLoad", B::TextureLoad),
    texture("textureStore", B::TextureStore),
    texture("textureDimensions", B::TextureDimensions),
    texture("textureNumLayers", B::TextureNumLayers),
    texture("textureNumLevels", B::TextureNumLevels),
    texture("textureNumSamples", B::TextureNumSamples),
    texture("textureSampleBaseClampToEdge", B::TextureSampleBaseClampToEdge),

    of(F::Unsupported, "subgroupAdd", B::SubgroupAdd, R::Unsupported, ""),
};

// builtin_def indexes the table by enumerator.
constexpr bool in_enumerator_order() {
  for (size_t i = 0; i < std::size(kBuiltins); ++i)
    if (static_cast<size_t>(kBuiltins[i].id) != i + 1) return false;
  return true;
}
static_assert(in_enumerator_order(), "rows must follow the enumerators' order");
static_assert(static_cast<size_t>(Builtin::SubgroupAdd) == std::size(kBuiltins),
              "every enumerator needs a row");

using V = BuiltinValue;
constexpr ShaderStage kNone = ShaderStage::None, kVertex = ShaderStage::Vertex,
                      kFragment = ShaderStage::Fragment, kCompute = ShaderStage::Compute;

constexpr BuiltinValueDef kBuiltinValues[] = {
    {"vertex_index", V::VertexIndex, kVertex, kNone, "u32", false, "gl_VertexIndex", ""},
    {"instance_index", V::InstanceIndex, kVertex, kNone, "u32", false, "gl_InstanceIndex", ""},
    {"position", V::Position, kFragment, kVertex, "vec4<f32>", false, "gl_FragCoord",
     "gl_Position = {}"},
    {"front_facing", V::FrontFacing, kFragment, kNone, "bool", false, "gl_FrontFacing", ""},
    {"frag_depth", V::FragDepth, kNone, kFragment, "f32", false, "", "gl_FragDepth = {}"},
    {"sample_index", V::SampleIndex, kFragment, kNone, "u32", false, "gl_SampleID", ""},
    {"sample_mask", V::SampleMask, kFragment, kFragment, "u32", false, "gl_SampleMaskIn[0]",
     "gl_SampleMask[0] = int({})"},
    {"local_invocation_id", V::LocalInvocationId, kCompute, kNone, "vec3<u32>", false,
     "gl_LocalInvocationID", ""},
    {"local_invocation_index", V::LocalInvocationIndex, kCompute, kNone, "u32", false,
     "gl_LocalInvocationIndex", ""},
    {"global_invocation_id", V::GlobalInvocationId, kCompute, kNone, "vec3<u32>", false,
     "gl_GlobalInvocationID", ""},
    {"workgroup_id", V::WorkgroupId, kCompute, kNone, "vec3<u32>", true, "gl_WorkGroupID", ""},
    {"num_workgroups", V::NumWorkgroups, kCompute, kNone, "vec3<u32>", true, "gl_NumWorkGroups",
     ""},
    {"clip_distances", V::ClipDistances, kNone, kNone, "", false, "", ""},
    {"subgroup_invocation_id", V::SubgroupInvocationId, kNone, kNone, "", false, "", ""},
    {"subgroup_size", V::SubgroupSize, kNone, kNone, "", false, "", ""},
    {"primitive_index", V::PrimitiveIndex, kNone, kNone, "", false, "", ""},
};

}  // namespace

const BuiltinValueDef* find_builtin_value(std::string_view name) {
  for (const BuiltinValueDef& v : kBuiltinValues)
    if (v.name == name) return &v;
  return nullptr;
}

std::span<const BuiltinValueDef> builtin_values() { return kBuiltinValues; }

const BuiltinDef* find_builtin(std::string_view name) {
  static const std::unordered_map<std::string_view, const BuiltinDef*> by_name = [] {
    std::unordered_map<std::string_view, const BuiltinDef*> m;
    for (const BuiltinDef& d : kBuiltins) m.emplace(d.name, &d);
    return m;
  }();
  const auto it = by_name.find(name);
  return it == by_name.end() ? nullptr : it->second;
}

const BuiltinDef& builtin_def(Builtin id) {
  QM_ASSERT(id != Builtin::None, "builtin_def needs a builtin");
  return kBuiltins[static_cast<size_t>(id) - 1];
}

}  // namespace qm_wgsl
