// expect: valid
// abs of unsigned scalars and vectors.
@group(0) @binding(0) var<storage, read_write> o: array<u32, 4>;

@compute @workgroup_size(1)
fn main() {
  o[0] = abs(o[1]);
  let v = abs(vec3u(o[1], o[2], o[3]));
  o[1] = v.z;
  o[2] = abs(7u);
}
