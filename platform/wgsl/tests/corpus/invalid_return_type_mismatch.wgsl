// expect: invalid cannot use a value of type vec3<f32> as return value of type vec4<f32>
fn f() -> vec4f { return vec3f(); }
