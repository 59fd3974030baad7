// The texture table in array-texture mode: group 1 of the cooked programs. Textures of one
// shape (size, level count, format) share a texture array; a texture index is
// group << 16 | layer, and NO_TEXTURE means none.
//
// Sampling takes explicit gradients: the group is picked by a switch on an index that differs
// between fragments, and implicit derivatives are undefined in such control flow. Both samplers
// repeat; the cooked shader clamps or mirrors the coordinate first.

const NO_TEXTURE: u32 = 0xffffffffu;

@group(1) @binding(0) var linear_sampler: sampler;
@group(1) @binding(1) var nearest_sampler: sampler;
@group(1) @binding(2) var group0: texture_2d_array<f32>;
@group(1) @binding(3) var group1: texture_2d_array<f32>;
@group(1) @binding(4) var group2: texture_2d_array<f32>;
@group(1) @binding(5) var group3: texture_2d_array<f32>;
@group(1) @binding(6) var group4: texture_2d_array<f32>;
@group(1) @binding(7) var group5: texture_2d_array<f32>;
@group(1) @binding(8) var group6: texture_2d_array<f32>;
@group(1) @binding(9) var group7: texture_2d_array<f32>;

fn sample_layer(t: texture_2d_array<f32>, layer: i32, uv: vec2<f32>, ddx: vec2<f32>,
                ddy: vec2<f32>, nearest: bool) -> vec4<f32> {
  if (nearest) {
    return textureSampleGrad(t, nearest_sampler, uv, layer, ddx, ddy);
  }
  return textureSampleGrad(t, linear_sampler, uv, layer, ddx, ddy);
}

// The base texture `index` at `uv`, or white for NO_TEXTURE.
fn sample_base(index: u32, uv: vec2<f32>, ddx: vec2<f32>, ddy: vec2<f32>,
               nearest: bool) -> vec4<f32> {
  if (index == NO_TEXTURE) {
    return vec4<f32>(1.0);
  }
  let layer = i32(index & 0xffffu);
  switch (index >> 16u) {
    case 0u: { return sample_layer(group0, layer, uv, ddx, ddy, nearest); }
    case 1u: { return sample_layer(group1, layer, uv, ddx, ddy, nearest); }
    case 2u: { return sample_layer(group2, layer, uv, ddx, ddy, nearest); }
    case 3u: { return sample_layer(group3, layer, uv, ddx, ddy, nearest); }
    case 4u: { return sample_layer(group4, layer, uv, ddx, ddy, nearest); }
    case 5u: { return sample_layer(group5, layer, uv, ddx, ddy, nearest); }
    case 6u: { return sample_layer(group6, layer, uv, ddx, ddy, nearest); }
    default: { return sample_layer(group7, layer, uv, ddx, ddy, nearest); }
  }
}

// The size in texels of texture `index`'s first level; 1 × 1 for NO_TEXTURE.
fn base_size(index: u32) -> vec2<f32> {
  if (index == NO_TEXTURE) {
    return vec2<f32>(1.0);
  }
  switch (index >> 16u) {
    case 0u: { return vec2<f32>(textureDimensions(group0)); }
    case 1u: { return vec2<f32>(textureDimensions(group1)); }
    case 2u: { return vec2<f32>(textureDimensions(group2)); }
    case 3u: { return vec2<f32>(textureDimensions(group3)); }
    case 4u: { return vec2<f32>(textureDimensions(group4)); }
    case 5u: { return vec2<f32>(textureDimensions(group5)); }
    case 6u: { return vec2<f32>(textureDimensions(group6)); }
    default: { return vec2<f32>(textureDimensions(group7)); }
  }
}
