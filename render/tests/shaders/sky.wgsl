// Stand-in for the sky dome and the stars.

@group(0) @binding(0) var<uniform> sky: vec4f;

struct Star {
  @location(0) direction: vec3f,
  @location(1) size: f32,
  @location(2) tint: vec3f,
}

@vertex fn vs_dome(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, select(0.0, 0.5, sky.x > 3.0e38), 1.0);
}

@fragment fn fs_dome() -> @location(0) vec4f {
  return vec4f(0.2, 0.4, 0.8, 1.0) + select(0.0, 1.0, sky.x > 3.0e38);
}

@vertex fn vs_star(star: Star, @builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32(index & 1u), f32(index >> 1u)) * star.size;
  let read = sky.x + star.tint.x;
  return vec4f(star.direction.xy + corner, select(0.0, 0.5, read > 3.0e38), 1.0);
}

@fragment fn fs_star() -> @location(0) vec4f {
  return vec4f(1.0, 1.0, 0.9, 1.0);
}
