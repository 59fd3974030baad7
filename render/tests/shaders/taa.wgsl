// Stand-in for the temporal anti-aliasing resolve.

@group(0) @binding(0) var colour: texture_2d<f32>;
@group(0) @binding(1) var depth: texture_depth_2d;
@group(0) @binding(2) var motion: texture_2d<f32>;
@group(0) @binding(3) var history: texture_2d<f32>;
@group(0) @binding(4) var<uniform> taa: vec4f;
@group(0) @binding(5) var bilinear: sampler;

@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

@fragment fn fs_main() -> @location(0) vec4f {
  let read = textureLoad(colour, vec2i(0), 0).x + textureLoad(depth, vec2i(0), 0) +
             textureLoad(motion, vec2i(0), 0).x +
             textureSampleLevel(history, bilinear, vec2f(0.5), 0.0).x + taa.x;
  return vec4f(0.5, 0.5, 0.5, 1.0) + select(0.0, 1.0, read > 3.0e38);
}
