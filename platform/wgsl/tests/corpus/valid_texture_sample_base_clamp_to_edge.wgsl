// expect: valid
// Sampling at level 0 with the coordinates kept inside the edges, from any stage.
@group(0) @binding(0) var image: texture_2d<f32>;
@group(0) @binding(1) var linear_sampler: sampler;

@vertex
fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let lift = textureSampleBaseClampToEdge(image, linear_sampler, vec2(f32(i) / 3.0, 0.5)).r;
  return vec4f(f32(i), lift, 0.0, 1.0);
}

@fragment
fn fs(@builtin(position) p: vec4f) -> @location(0) vec4f {
  if (p.x > 10.0) {
    return textureSampleBaseClampToEdge(image, linear_sampler, p.xy / 64.0);
  }
  return vec4f();
}
