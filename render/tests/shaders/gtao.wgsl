// Stand-in for ambient-occlusion trace and apply.

@group(0) @binding(0) var depth: texture_depth_2d;
@group(0) @binding(1) var<uniform> ao: vec4f;
@group(1) @binding(0) var traced: texture_2d<f32>;
@group(1) @binding(1) var motion: texture_2d<f32>;

@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

fn trace_read() -> f32 {
  return textureLoad(depth, vec2i(0), 0) + ao.x;
}

@fragment fn fs_trace() -> @location(0) vec2f {
  return vec2f(1.0, 60000.0) + select(0.0, 1.0, trace_read() > 3.0e38);
}

@fragment fn fs_apply() -> @location(0) vec4f {
  let read = trace_read() + textureLoad(traced, vec2i(0), 0).x + textureLoad(motion, vec2i(0), 0).w;
  return vec4f(1.0) + select(0.0, 1.0, read > 3.0e38);
}
