// expect: invalid 'blur' must only be called from uniform control flow
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;

fn blur(uv: vec2f) -> vec4f {
  return textureSample(t, s, uv);
}

@fragment
fn fs(@location(0) uv: vec2f) -> @location(0) vec4f {
  var c = vec4f();
  if (uv.y > 0.0) {
    c = blur(uv);
  }
  return c;
}
