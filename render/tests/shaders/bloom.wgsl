// Stand-in for the bloom chain's filters.

@group(0) @binding(0) var source: texture_2d<f32>;
@group(0) @binding(1) var bilinear: sampler;

@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

fn read() -> vec4f {
  let read = textureSampleLevel(source, bilinear, vec2f(0.5), 0.0).x;
  return vec4f(0.5, 0.5, 0.5, 1.0) + select(0.0, 1.0, read > 3.0e38);
}

@fragment fn fs_first() -> @location(0) vec4f { return read(); }
@fragment fn fs_down() -> @location(0) vec4f { return read(); }
@fragment fn fs_up() -> @location(0) vec4f { return read(); }
