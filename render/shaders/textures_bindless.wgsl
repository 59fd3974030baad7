// The texture table as one binding array of 1024 textures: group 1 of the cooked programs. A
// texture index is the array element, and NO_TEXTURE means none.
//
// Sampling takes explicit gradients, as in array-texture mode, so that both modes share the
// cooked shader. Both samplers repeat; the cooked shader clamps or mirrors the coordinate first.

const NO_TEXTURE: u32 = 0xffffffffu;

@group(1) @binding(0) var linear_sampler: sampler;
@group(1) @binding(1) var nearest_sampler: sampler;
@group(1) @binding(2) var textures: binding_array<texture_2d<f32>, 1024>;

// The base texture `index` at `uv`, or white for NO_TEXTURE.
fn sample_base(index: u32, uv: vec2<f32>, ddx: vec2<f32>, ddy: vec2<f32>,
               nearest: bool) -> vec4<f32> {
  if (index == NO_TEXTURE) {
    return vec4<f32>(1.0);
  }
  if (nearest) {
    return textureSampleGrad(textures[index], nearest_sampler, uv, ddx, ddy);
  }
  return textureSampleGrad(textures[index], linear_sampler, uv, ddx, ddy);
}

// The size in texels of texture `index`'s first level; 1 × 1 for NO_TEXTURE.
fn base_size(index: u32) -> vec2<f32> {
  if (index == NO_TEXTURE) {
    return vec2<f32>(1.0);
  }
  return vec2<f32>(textureDimensions(textures[index]));
}
