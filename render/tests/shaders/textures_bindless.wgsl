// Stand-in for the texture table as one binding array: group 1 of the cooked programs.
// Every binding is read (see textures_arrays).

@group(1) @binding(0) var linear_sampler: sampler;
@group(1) @binding(1) var nearest_sampler: sampler;
@group(1) @binding(2) var textures: binding_array<texture_2d<f32>, 1024>;

fn sample_base() -> f32 {
  let uv = vec2f(0.5);
  let read = textureSampleLevel(textures[0], linear_sampler, uv, 0.0).x +
             textureSampleLevel(textures[1], nearest_sampler, uv, 0.0).x;
  return 1.0 + select(0.0, 1.0, read > 3.0e38);
}
