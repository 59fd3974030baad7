// expect: invalid 'textureSampleBias' must only be called from uniform control flow
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@fragment
fn fs(@builtin(sample_index) si: u32, @location(0) uv: vec2f) -> @location(0) vec4f {
  var mode = 0u;
  mode = si;
  var c = vec4f();
  switch (mode) {
    case 0u: { c = textureSampleBias(t, s, uv, 1.0); }
    default: {}
  }
  return c;
}
