struct Row { f: vec4<f32>, v: vec4<i32>, w: vec2<u32>, }
@group(0) @binding(0) var<storage, read> rows: array<Row, 8>;
@group(0) @binding(1) var<storage, read_write> out: array<u32, 288>;
fn put4(at: u32, x: vec4<u32>) {
  for (var k = 0u; k < 4u; k++) { out[at + k] = x[k]; }
}
@compute @workgroup_size(8)
fn main(@builtin(local_invocation_index) i: u32) {
  let r = rows[i];
  let base = i * 36u;
  let m = modf(r.f);
  let e = frexp(r.f);
  put4(base, bitcast<vec4<u32>>(m.fract));
  put4(base + 4u, bitcast<vec4<u32>>(m.whole));
  put4(base + 8u, bitcast<vec4<u32>>(e.fract));
  put4(base + 12u, bitcast<vec4<u32>>(e.exp));
  put4(base + 16u, bitcast<vec4<u32>>(quantizeToF16(r.f)));
  out[base + 20u] = bitcast<u32>(modf(r.f.y).whole + quantizeToF16(r.f.w));
  out[base + 21u] = bitcast<u32>(frexp(r.f.z).exp);
  out[base + 22u] = pack4xI8(r.v);
  out[base + 23u] = pack4xU8(bitcast<vec4<u32>>(r.v));
  out[base + 24u] = pack4xI8Clamp(r.v);
  out[base + 25u] = pack4xU8Clamp(bitcast<vec4<u32>>(r.v));
  put4(base + 26u, bitcast<vec4<u32>>(unpack4xI8(r.w.x)));
  put4(base + 30u, unpack4xU8(r.w.x));
  out[base + 34u] = bitcast<u32>(dot4I8Packed(r.w.x, r.w.y));
  out[base + 35u] = dot4U8Packed(r.w.x, r.w.y);
}
