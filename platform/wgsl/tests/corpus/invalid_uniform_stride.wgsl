// expect: invalid uniform arrays need an element stride that is a multiple of 16 bytes, array<f32, 4> has 4
struct U { values: array<f32, 4> }
@group(0) @binding(0) var<uniform> u: U;
@fragment fn fs() -> @location(0) vec4f { return vec4(u.values[0]); }
