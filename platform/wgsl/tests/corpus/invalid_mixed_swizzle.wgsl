// expect: invalid invalid swizzle: use only xyzw or only rgba
fn f(v: vec4f) -> vec2f { return v.xg; }
