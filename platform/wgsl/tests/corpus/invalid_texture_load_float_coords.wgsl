// expect: invalid textureLoad needs vec2<i32> or vec2<u32> coordinates, found vec2<f32>
@group(0) @binding(0) var t: texture_2d<f32>;
@fragment fn fs() -> @location(0) vec4f { return textureLoad(t, vec2f(), 0); }
