// Stand-in for the tone map.

@group(0) @binding(0) var hdr: texture_2d<f32>;
@group(0) @binding(1) var<uniform> settings: vec4f;
@group(0) @binding(2) var bilinear: sampler;
@group(0) @binding(3) var bloom: texture_2d<f32>;

@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

@fragment fn fs_main() -> @location(0) vec4f {
  let read = textureSampleLevel(hdr, bilinear, vec2f(0.5), 0.0).x + settings.x +
             textureSampleLevel(bloom, bilinear, vec2f(0.5), 0.0).x;
  return vec4f(0.5, 0.5, 0.5, 1.0) + select(0.0, 1.0, read > 3.0e38);
}
