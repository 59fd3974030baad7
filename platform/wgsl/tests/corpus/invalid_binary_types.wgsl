// expect: invalid no operator '+' for vec3<f32> and vec2<f32>
fn f(a: vec3f, b: vec2f) -> vec3f { return a + b; }
