// expect: valid
@group(0) @binding(0) var cube: texture_cube<f32>;
@group(0) @binding(1) var arr: texture_2d_array<i32>;
@group(0) @binding(2) var d: texture_depth_2d;
@group(0) @binding(3) var s: sampler;
@group(0) @binding(4) var t3: texture_3d<f32>;

@fragment
fn fs(@location(0) dir: vec3f) -> @location(0) vec4f {
  let levels = textureNumLevels(cube) + textureNumLevels(arr);
  let size = textureDimensions(cube, 1) + textureDimensions(t3).xy;
  let texel = textureLoad(arr, vec2i(1, 2), 0, 0);
  let g = textureGather(d, s, dir.xy);
  let depth = textureSample(d, s, dir.xy) + textureSampleLevel(d, s, dir.xy, 0);
  let v = textureSample(t3, s, dir) + textureSample(cube, s, dir);
  return v + vec4f(texel) + g + vec4(f32(levels + size.x) * depth);
}
