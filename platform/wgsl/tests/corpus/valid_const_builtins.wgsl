// expect: valid
// Builtins of constant arguments are evaluated at shader creation, wherever a constant
// expression is needed: const_assert, array counts, workgroup sizes, case selectors.
const_assert abs(-3) == 3 && abs(-2.5) == 2.5 && abs(-2147483647i - 1i) == -2147483647i - 1i;
const_assert clamp(7, 0, 5) == 5 && clamp(-0.5, 0.0, 1.0) == 0.0;
const_assert min(3u, 9u) == 3u && max(vec2(1, 8), vec2(4, 2)).y == 8;
const_assert sign(-3) == -1 && sign(0.0) == 0.0 && saturate(1.5) == 1.0;
const_assert step(1.0, 1.0) == 1.0 && mix(1.0, 3.0, 0.25) == 1.5 && fma(2.0, 3.0, 1.0) == 7.0;
const_assert smoothstep(0.0, 2.0, 1.0) == 0.5 && smoothstep(2.0, 1.0, 1.5) == 0.5;
const_assert floor(-1.5) == -2.0 && ceil(1.25) == 2.0 && fract(2.75) == 0.75 && trunc(-1.5) == -1.0;
const_assert round(2.5) == 2.0 && round(3.5) == 4.0 && round(-2.5) == -2.0;
const_assert sqrt(16.0) == 4.0 && pow(2.0, 10.0) == 1024.0 && exp2(3.0) == 8.0 && log2(8.0) == 3.0;
const_assert abs(sin(radians(30.0)) - 0.5) < 1e-12 && abs(degrees(atan2(1.0, 1.0)) - 45.0) < 1e-12;
const_assert abs(cosh(0.5) - 1.1276259652063807) < 1e-12 && tanh(0.0) == 0.0;
const_assert quantizeToF16(1.0009765625f) == 1.0009765625f;
const_assert countOneBits(0xf0f0u) == 8u && countLeadingZeros(1u) == 31u;
const_assert countTrailingZeros(0u) == 32u && reverseBits(1u) == 0x80000000u;
const_assert firstLeadingBit(-1i) == -1i && firstLeadingBit(0x80000000u) == 31u;
const_assert firstLeadingBit(-5i) == 2i && firstTrailingBit(8u) == 3u;
const_assert extractBits(0xf0u, 4u, 4u) == 0xfu && extractBits(0x80i, 4u, 4u) == -8i;
const_assert insertBits(0xffffffffu, 0u, 8u, 8u) == 0xffff00ffu;
const_assert dot(vec3(1, 2, 3), vec3(4, 5, 6)) == 32;
const_assert dot(vec2(2147483647i, 1i), vec2(2i, 1i)) == -1i;
const_assert all(cross(vec3(1.0, 0.0, 0.0), vec3(0.0, 1.0, 0.0)) == vec3(0.0, 0.0, 1.0));
const_assert length(vec2(3.0, 4.0)) == 5.0 && distance(vec2(1.0, 1.0), vec2(4.0, 5.0)) == 5.0;
const_assert all(normalize(vec2(3.0, 4.0)) == vec2(0.6, 0.8));
const_assert all(reflect(vec2(1.0, -1.0), vec2(0.0, 1.0)) == vec2(1.0, 1.0));
const_assert faceForward(vec2(1.0, 0.0), vec2(1.0, 0.0), vec2(-1.0, 0.0)).x == 1.0;
const_assert all(refract(vec2(1.0, 0.0), vec2(0.0, 1.0), 2.0) == vec2(0.0));
const_assert determinant(mat2x2(1.0, 2.0, 3.0, 4.0)) == -2.0;
const_assert all(transpose(mat2x3(1.0, 2.0, 3.0, 4.0, 5.0, 6.0))[0] == vec2(1.0, 4.0));
const_assert all((mat2x2(1.0, 2.0, 3.0, 4.0) * vec2(1.0, 1.0)) == vec2(4.0, 6.0));
const_assert all(vec2(true, false) == select(vec2(false), vec2(true), vec2(true, false)));
const_assert any(vec3(false, true, false)) && !all(vec3(false, true, false));
const_assert ldexp(1.0, 3) == 8.0 && frexp(8.0).exp == 4 && modf(-2.5).whole == -2.0;
const_assert bitcast<u32>(1.0f) == 0x3f800000u && bitcast<i32>(0xffffffffu) == -1i;
const_assert pack4x8snorm(vec4(1.0, -1.0, 0.5, 0.0)) == 0x0040817fu;
const_assert pack4x8unorm(vec4(0.5, 1.0, 0.0, 2.0)) == 0xff00ff80u;
const_assert pack2x16float(vec2(1.0, -2.0)) == 0xc0003c00u;
const_assert all(unpack2x16float(0xc0003c00u) == vec2(1.0, -2.0));
const_assert unpack4x8snorm(0x81u).x == -1.0 && unpack4x8unorm(0xff00u).y == 1.0;
const_assert dot4U8Packed(0x01020304u, 0x01010101u) == 10u && pack4xI8(vec4(-1, 0, 0, 1)) == 0x010000ffu;

const LANES = max(countOneBits(0xffu), 4u);
var<workgroup> tile: array<u32, LANES * 2u>;
@group(0) @binding(0) var<storage, read_write> out: array<u32, 8>;

@compute @workgroup_size(LANES, min(2, 4))
fn main(@builtin(local_invocation_index) i: u32) {
  tile[i] = i;
  switch (i) {
    case countTrailingZeros(8u): {
      out[0] = tile[i];
    }
    case u32(abs(-1i)) + 4u: {
      out[1] = extractBits(0xabu, 4u, 4u);
    }
    default: {
    }
  }
}
