// expect: valid
const M = modf(vec2(-2.75, 3.5));
const_assert M.whole.x == -2.0 && M.fract.y == 0.5;
const_assert frexp(12.0).exp == 4;
const_assert all(unpack4xI8(pack4xI8Clamp(vec4(-300, 2, 3, 400))) == vec4(-128, 2, 3, 127));
const_assert dot4U8Packed(0x01010101u, 0x04030201u) == 10u;
@group(0) @binding(0) var<storage, read_write> out: array<vec4f, 4>;

@compute @workgroup_size(1)
fn main() {
  let m = modf(out[0]);
  let e = frexp(out[1].x);
  out[2] = m.fract + m.whole + quantizeToF16(out[3]) + e.fract + f32(e.exp);
  out[3].x = f32(dot4I8Packed(pack4xI8(vec4<i32>(out[0])), pack4xU8Clamp(vec4<u32>(out[1]))));
  out[3].y = f32(unpack4xU8(pack4xU8(vec4<u32>(out[2]))).z);
}
