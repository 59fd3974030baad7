// expect: invalid textureSampleCompare needs a sampler_comparison here, found sampler
@group(0) @binding(0) var d: texture_depth_2d;
@group(0) @binding(1) var s: sampler;
@fragment fn fs() -> @location(0) vec4f { return vec4(textureSampleCompare(d, s, vec2f(), 0.5)); }
