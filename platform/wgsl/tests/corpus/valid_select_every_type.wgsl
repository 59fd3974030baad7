// expect: valid
// select on every scalar type and on vectors, with a scalar or a vector condition.
@group(0) @binding(0) var<storage, read_write> io: array<u32, 8>;

@compute @workgroup_size(1)
fn main() {
  let c = io[0] > 1u;
  let cv = vec3(c, !c, c);
  let b = select(false, true, c);
  let i = select(-1i, 1i, b);
  let u = select(io[1], io[2], c);
  let f = select(0.5, f32(u), c);
  let bv = select(vec3(false), cv, c);
  let iv = select(vec3(i), vec3(2i), cv);
  let fv = select(vec2(f), vec2(1.0), c);
  io[3] = u32(i) + u + u32(f) + u32(any(bv)) + u32(iv.y) + u32(fv.x);
}
