// expect: valid
// Constants computed by builtins are usable at module and function scope alike, in run-time
// expressions.
const d = dot(vec2(1.0, 2.0), vec2(3.0, 4.0));
const l = length(vec2(3.0, 4.0));
@group(0) @binding(0) var<storage, read_write> o: array<f32, 3>;

@compute @workgroup_size(1)
fn main() {
  const c = cosh(0.5);
  let twice = d * 2.0;
  o[0] = twice;
  o[1] = l;
  o[2] = c;
}
