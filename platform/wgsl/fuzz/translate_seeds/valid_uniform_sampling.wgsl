// expect: valid
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
struct Params { scale: vec2f, bias: f32, flags: u32 }
@group(0) @binding(2) var<uniform> params: Params;

@fragment
fn fs(@location(0) uv: vec2f) -> @location(0) vec4f {
  let c = textureSample(t, s, uv * params.scale);
  if (params.flags != 0u) {
    let d = dpdx(uv.x) + fwidth(uv.y);
    return c + vec4(d);
  }
  return c;
}
