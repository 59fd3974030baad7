@group(0) @binding(0) var sky: texture_cube<f32>;
@group(0) @binding(1) var skies: texture_cube_array<f32>;
@group(0) @binding(2) var volume: texture_3d<u32>;
@group(0) @binding(3) var shadow_cube: texture_depth_cube;
@group(0) @binding(4) var shadow_layers: texture_depth_2d_array;
@group(0) @binding(5) var flat_image: texture_2d<i32>;
@group(0) @binding(6) var s: sampler;
@group(0) @binding(7) var c: sampler_comparison;
@group(0) @binding(8) var image: texture_2d<f32>;
@fragment
fn fs(@location(0) dir: vec3<f32>) -> @location(0) vec4<f32> {
  let a = textureSample(sky, s, dir) + textureSampleLevel(skies, s, dir, 2, 1.0) + textureGather(1, sky, s, dir);
  let b = vec4<f32>(textureLoad(volume, vec3<i32>(dir * 4.0), 1)) + vec4<f32>(textureGather(0, flat_image, s, dir.xy, vec2(-1, 2)));
  let d = textureSampleCompare(shadow_cube, c, dir, 0.5) + textureSampleCompareLevel(shadow_cube, c, dir, 0.5)
        + textureSampleCompare(shadow_layers, c, dir.xy, 3, 0.5, vec2(1, 0)) + textureSampleCompareLevel(shadow_layers, c, dir.xy, 1u, 0.5)
        + textureGatherCompare(shadow_cube, c, dir, 0.5).y + textureGatherCompare(shadow_layers, c, dir.xy, 2, 0.5, vec2(0, 1)).w
        + textureGather(shadow_cube, s, dir).z;
  let e = textureSample(image, s, dir.xy, vec2(2, -2)) + textureSampleBias(image, s, dir.xy, 0.5, vec2(1, 1))
        + textureSampleGrad(image, s, dir.xy, vec2(0.1), vec2(0.1), vec2(-3, 3));
  return a + b + e + vec4(d);
}