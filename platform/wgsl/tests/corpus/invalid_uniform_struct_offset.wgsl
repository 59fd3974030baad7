// expect: invalid uniform layout: member inner of Outer lies at offset 4, which is not a multiple of 16
struct Inner { x: f32 }
struct Outer { a: f32, inner: Inner }
@group(0) @binding(0) var<uniform> u: Outer;
@fragment fn fs() -> @location(0) vec4f { return vec4(u.a + u.inner.x); }
