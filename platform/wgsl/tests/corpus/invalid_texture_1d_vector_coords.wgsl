// expect: invalid textureSample needs f32 as its coordinates, found vec2<f32>
@group(0) @binding(0) var t: texture_1d<f32>;
@group(0) @binding(1) var s: sampler;
@fragment fn fs(@location(0) x: vec2f) -> @location(0) vec4f { return textureSample(t, s, x); }
