// expect: invalid @group(0) @binding(1) is bound twice in one entry point
@group(0) @binding(1) var a: texture_2d<f32>;
@group(0) @binding(1) var b: texture_2d<f32>;
@fragment fn fs() -> @location(0) vec4f { return textureLoad(a, vec2i(0), 0) + textureLoad(b, vec2i(0), 0); }
