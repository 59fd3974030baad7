// Resolves the portrait's four-sample frame into a straight-alpha image for the UI: the
// coverage-weighted mean divided by its alpha, faded out toward the bottom where the shoulders
// leave the frame.

@group(0) @binding(0) var frame: texture_multisampled_2d<f32>;

@vertex
fn vs_resolve(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

@fragment
fn fs_resolve(@builtin(position) p: vec4f) -> @location(0) vec4f {
  let at = vec2i(p.xy);
  let count = textureNumSamples(frame);
  var sum = vec4f(0.0);
  for (var i = 0u; i < count; i++) {
    sum += textureLoad(frame, at, i32(i));
  }
  let mean = sum / f32(count);
  if (mean.a <= 0.0) {
    return vec4f(0.0);
  }
  let fade = 1.0 - smoothstep(0.72, 0.93, p.y / f32(textureDimensions(frame).y));
  return vec4f(mean.rgb / mean.a, mean.a * fade);
}
