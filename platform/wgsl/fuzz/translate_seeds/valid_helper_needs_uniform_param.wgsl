// expect: valid
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;
@group(0) @binding(2) var<uniform> mode: u32;

fn sample_if(on: bool, uv: vec2f) -> vec4f {
  if (on) {
    return textureSample(t, s, uv);
  }
  return vec4f();
}

@fragment
fn fs(@location(0) uv: vec2f) -> @location(0) vec4f {
  return sample_if(mode == 1u, uv);
}
