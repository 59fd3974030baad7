@group(0) @binding(0) var images: binding_array<texture_2d<f32>, 8>;
@group(0) @binding(1) var linear: sampler;
@group(0) @binding(2) var shadow: texture_depth_2d;
@group(0) @binding(3) var shadow_sampler: sampler_comparison;
@group(0) @binding(4) var samples: texture_multisampled_2d<f32>;
struct In { @location(0) uv: vec2<f32>, @location(1) @interpolate(flat) which: u32, }
@fragment
fn fs(in: In, @builtin(position) at: vec4<f32>) -> @location(0) vec4<f32> {
  if (in.uv.x < 0.0) { discard; }
  let c = textureSample(images[in.which], linear, in.uv);
  let lit = textureSampleCompare(shadow, shadow_sampler, in.uv, 0.5);
  let ms = textureLoad(samples, vec2<i32>(at.xy), 3);
  return c * lit + ms + vec4(f32(textureDimensions(images[2]).x));
}
@vertex
fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  return vec4(f32(v & 1u), f32(v >> 1u), 0.0, 1.0);
}