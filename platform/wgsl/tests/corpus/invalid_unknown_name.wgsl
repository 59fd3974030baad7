// expect: invalid unknown name
fn f() -> f32 { return missing; }
