// expect: invalid 1d textures take no offset
@group(0) @binding(0) var t: texture_1d<f32>;
@group(0) @binding(1) var s: sampler;
@fragment fn fs(@location(0) x: f32) -> @location(0) vec4f { return textureSample(t, s, x, 1); }
