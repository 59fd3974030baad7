// expect: invalid value 3.4028235e+38 cannot be represented as f32
fn f(a: f32) -> f32 {
  return a;
}

fn g() {
  _ = f(3.4028235e38);
}
