@group(0) @binding(0) var depth: texture_depth_2d;
@group(0) @binding(1) var shadow: sampler_comparison;
@group(0) @binding(2) var samples: texture_multisampled_2d<f32>;
@vertex
fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4<f32> {
  let corners = array(vec2(-1.0, -1.0), vec2(3.0, -1.0), vec2(-1.0, 3.0));
  return vec4(corners[v], 0.0, 1.0);
}
@fragment
fn fs(@builtin(position) at: vec4<f32>) -> @location(0) vec4<f32> {
  let reference = select(0.75, 0.25, at.x < 32.0);
  let lit = textureSampleCompare(depth, shadow, at.xy / 64.0, reference);
  let m = textureLoad(samples, vec2<i32>(at.xy), 9);
  if (at.y > 48.0) {
    discard;
  }
  return vec4(lit, m.g, m.b, 1.0);
}
