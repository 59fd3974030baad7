// textureSampleBaseClampToEdge keeps its coordinates half a texel inside the edges, so a
// repeating linear sampler never blends in the texel across the edge. The texture is one row
// of four texels whose red values are 0, 100, 200 and 40 (of 255).
@group(0) @binding(0) var<storage, read_write> out: array<u32, 8>;
@group(0) @binding(1) var row: texture_2d<f32>;
@group(0) @binding(2) var linear_repeat: sampler;

fn red_at(u: f32) -> u32 {
  return u32(round(textureSampleBaseClampToEdge(row, linear_repeat, vec2(u, 0.5)).r * 255.0));
}

@compute @workgroup_size(1)
fn main() {
  out[0] = red_at(0.0);
  out[1] = red_at(0.25);
  out[2] = red_at(1.0);
  out[3] = red_at(-3.0);
  // Plain sampling at the edge blends across it: texels 3 and 0.
  out[4] = u32(round(textureSampleLevel(row, linear_repeat, vec2(0.0, 0.5), 0.0).r * 255.0));
}
