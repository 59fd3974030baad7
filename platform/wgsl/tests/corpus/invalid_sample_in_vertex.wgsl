// expect: invalid this builtin function is for fragment shaders only
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@vertex fn vs() -> @builtin(position) vec4f { return textureSample(t, s, vec2f()); }
