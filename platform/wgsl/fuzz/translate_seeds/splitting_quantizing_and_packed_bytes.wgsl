struct Out { f: vec4<f32>, e: vec4<i32>, u: u32, i: i32, }
@group(0) @binding(0) var<storage, read_write> o: Out;
fn parts(x: vec3<f32>) -> vec3<f32> { let r = modf(x); return r.whole; }
@compute @workgroup_size(1)
fn main() {
  let m = modf(o.f.x);
  let v = frexp(o.f);
  let w = parts(o.f.xyz);
  o.f = vec4(m.fract, m.whole, w.y, quantizeToF16(o.f.w)) + v.fract + quantizeToF16(o.f);
  o.e = v.exp + unpack4xI8(o.u) + vec4<i32>(unpack4xU8(o.u)) + frexp(o.f.xy).exp.xyxy;
  o.u = pack4xI8(o.e) + pack4xU8Clamp(vec4<u32>(o.e)) + pack4xI8Clamp(o.e) + pack4xU8(vec4<u32>(o.e)) + dot4U8Packed(o.u, 7u);
  o.i = dot4I8Packed(o.u, 0xff01ff01u) + i32(modf(vec2(1.5)).whole.x);
}
