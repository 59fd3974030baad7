// expect: invalid pointer argument 1 of 'scale' points into 'total', which the call also writes by name
// A pointer into a module-scope variable may not reach a function that writes the variable by
// name, here through a function it calls.
var<private> total: f32;

fn reset() {
  total = 0.0;
}

fn scale(p: ptr<private, f32>) -> f32 {
  reset();
  return *p * 2.0;
}

@compute @workgroup_size(1)
fn main() {
  _ = scale(&total);
}
