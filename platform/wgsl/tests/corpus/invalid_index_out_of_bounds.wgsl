// expect: invalid index 4 is out of bounds for 4 elements
fn f() -> f32 { var a: array<f32, 4>; return a[4]; }
