// expect: valid
const scale = 2.0;
var<private> counter: i32;

fn min3(a: f32, b: f32, c: f32) -> f32 { return min(a, min(b, c)); }

fn apply(scale: f32) -> f32 {
  let counter = scale * 2.0;
  {
    let counter = 1.0;
    _ = counter;
  }
  return min3(counter, scale, 3.0);
}

@compute @workgroup_size(1)
fn main() {
  counter += 1;
  _ = apply(scale);
}
