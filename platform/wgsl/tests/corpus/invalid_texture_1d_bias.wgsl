// expect: invalid textureSampleBias needs a texture that is not 1d here, found texture_1d<f32>
@group(0) @binding(0) var t: texture_1d<f32>;
@group(0) @binding(1) var s: sampler;
@fragment fn fs(@location(0) x: f32) -> @location(0) vec4f { return textureSampleBias(t, s, x, 0.5); }
