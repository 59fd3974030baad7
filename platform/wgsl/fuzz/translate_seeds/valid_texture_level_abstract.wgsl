// expect: valid
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;

@fragment
fn fs(@location(0) uv: vec2f) -> @location(0) vec4f {
  return textureSampleLevel(t, s, uv, 1) + textureSampleLevel(t, s, uv, 0, vec2(1, -1));
}
