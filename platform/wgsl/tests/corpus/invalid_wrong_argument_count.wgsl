// expect: invalid the function takes 2 arguments, found 1
fn g(a: f32, b: f32) -> f32 { return a + b; }
fn f() -> f32 { return g(1.0); }
