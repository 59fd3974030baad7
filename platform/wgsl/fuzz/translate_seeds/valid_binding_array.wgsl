// expect: valid
@group(1) @binding(0) var textures: binding_array<texture_2d<f32>, 16>;
@group(1) @binding(1) var s: sampler;

@fragment
fn fs(@location(0) uv: vec2f, @location(1) @interpolate(flat) index: u32) -> @location(0) vec4f {
  return textureSampleLevel(textures[index], s, uv, 0.0);
}
