// Stand-in for the portrait's multisample resolve.

@group(0) @binding(0) var frame: texture_multisampled_2d<f32>;

@vertex fn vs_resolve(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

@fragment fn fs_resolve(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let read = textureLoad(frame, vec2i(p.xy), 0).x;
  return vec4f(0.5, 0.5, 0.5, 1.0) + select(0.0, 1.0, read > 3.0e38);
}
