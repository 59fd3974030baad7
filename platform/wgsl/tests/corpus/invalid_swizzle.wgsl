// expect: invalid swizzle component out of range for vec2<f32>
fn f(v: vec2f) -> f32 { return v.z; }
