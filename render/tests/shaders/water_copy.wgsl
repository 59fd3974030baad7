// Stand-in for the water's copy of the scene.

@group(0) @binding(0) var<uniform> copy: vec4f;
override copy_block: u32 = 0u;

@vertex fn vs_copy(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

@fragment fn fs_copy() -> @location(0) vec4f {
  let read = copy.x + f32(source_size().x + copy_block) + colour_at(vec2i(0)).x +
             depth_at(vec2i(0));
  return vec4f(0.25, 0.5, 0.75, 1.0) + select(0.0, 1.0, read > 3.0e38);
}
