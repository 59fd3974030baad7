// expect: valid
alias Colour = vec4<f32>;
@group(0) @binding(0) var t: texture_2d_array<f32>;
@group(0) @binding(1) var s: sampler;

@fragment
fn fs(@location(0) uv: vec2f) -> @location(0) Colour {
  let g = textureGather(1, t, s, uv, 2u);
  let l = textureSampleGrad(t, s, uv, 0, vec2f(0.1), vec2f(0.1));
  let b = textureSampleBias(t, s, uv, 1, 0.5, vec2i(1, -1));
  return g + l + b + vec4f(f32(textureNumLayers(t)));
}
