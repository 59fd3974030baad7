// expect: valid
// dot of signed, unsigned and abstract integer vectors.
@group(0) @binding(0) var<storage, read_write> o: array<i32, 4>;

@compute @workgroup_size(1)
fn main() {
  let a = vec3i(o[0], 2, 3);
  o[1] = dot(a, vec3i(4, 5, o[2]));
  o[2] = i32(dot(vec4u(u32(o[3])), vec4u(1u, 2u, 3u, 4u)));
  o[3] = dot(vec2(1, 2), vec2(3, o[0]));
}
