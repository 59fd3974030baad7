@group(0) @binding(0) var fixed_set: binding_array<texture_2d<f32>, 4>;
@group(1) @binding(2) var images: binding_array<texture_2d<f32>>;
@group(1) @binding(3) var lookups: binding_array<sampler>;
@group(2) @binding(0) var unused: binding_array<texture_2d<u32>>;
@group(1) @binding(4) var counts: binding_array<texture_2d<u32>>;
fn pick(i: u32, uv: vec2<f32>) -> vec4<f32> { return textureSample(images[i], lookups[i + 1u], uv); }
@fragment
fn fs(@location(0) uv: vec2<f32>, @location(1) @interpolate(flat) which: u32) -> @location(0) vec4<f32> {
  let n = textureLoad(counts[which], vec2(0, 0), 0).x;
  return pick(which, uv) + textureSample(images[7], lookups[0], uv) + textureSample(fixed_set[which], lookups[which], uv) +
         vec4(f32(n + textureDimensions(images[which]).x));
}
@vertex
fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  return vec4(f32(v & 1u), f32(v >> 1u), 0.0, 1.0);
}
