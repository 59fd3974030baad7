@group(0) @binding(0) var colours: texture_2d_array<f32>;
@group(0) @binding(1) var depths: texture_depth_2d_array;
@group(0) @binding(2) var nearest: sampler;
@group(0) @binding(3) var shadow: sampler_comparison;
@group(0) @binding(4) var<storage, read_write> out: array<vec4<f32>, 6>;
@compute @workgroup_size(1)
fn main() {
  out[0] = textureGather(0, colours, nearest, vec2(0.5), 1);
  out[1] = textureGather(2, colours, nearest, vec2(0.5), 0u);
  out[2] = textureLoad(colours, vec2(1, 0), 1, 0);
  out[3] = textureLoad(colours, vec2(5, -3), 7, 3);
  out[4] = textureSampleLevel(colours, nearest, vec2(0.25), 1, 0.0, vec2(1, 1));
  out[5] = vec4(textureSampleCompareLevel(depths, shadow, vec2(0.25), 0, 0.5),
                textureSampleCompareLevel(depths, shadow, vec2(0.25), 1, 0.5),
                textureGatherCompare(depths, shadow, vec2(0.5), 1, 0.5).x,
                textureLoad(depths, vec2(0, 0), 1, 0));
}
