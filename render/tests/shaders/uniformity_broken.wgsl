// A triangle whose fragment stage samples with implicit derivatives under control flow that
// depends on the fragment's position: valid WGSL syntax, refused by the uniformity analysis.

@group(0) @binding(0) var picture: texture_2d<f32>;
@group(0) @binding(1) var bilinear: sampler;

@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

@fragment fn fs_main(@builtin(position) p: vec4f) -> @location(0) vec4f {
  if (p.x > 32.0) {
    return textureSample(picture, bilinear, p.xy / 64.0);
  }
  return vec4f(0.0);
}
