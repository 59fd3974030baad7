// expect: valid
@group(0) @binding(0) var depth: texture_depth_2d;
@group(0) @binding(1) var shadow: sampler_comparison;
@group(0) @binding(2) var ms_depth: texture_depth_multisampled_2d;
@group(0) @binding(3) var ms_colour: texture_multisampled_2d<f32>;
@group(0) @binding(4) var layers: texture_depth_2d_array;
@group(0) @binding(5) var cube: texture_cube<f32>;
@group(0) @binding(6) var s: sampler;
@group(0) @binding(7) var ints: texture_2d<u32>;

@fragment
fn fs(@builtin(position) pos: vec4f, @builtin(sample_index) si: u32, @builtin(front_facing) front: bool) -> @location(0) vec4f {
  let xy = vec2<i32>(pos.xy);
  let d = textureLoad(ms_depth, xy, 0) + textureLoad(ms_colour, xy, i32(si)).r;
  let lit = textureSampleCompareLevel(depth, shadow, pos.xy, d) + textureSampleCompareLevel(layers, shadow, pos.xy, 1, d);
  let sky = textureSampleLevel(cube, s, vec3(0.0, 1.0, 0.0), 0.0);
  let size = textureDimensions(ints);
  let raw = textureLoad(ints, vec2u(0u, size.y - 1u), 0);
  var c = sky * lit + vec4f(raw) * f32(textureNumSamples(ms_depth));
  if (!front) { c = -c; }
  return c;
}
