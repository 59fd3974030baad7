// Stand-in for the texture table in array-texture mode: group 1 of the cooked programs.
// Stand-ins output constants; every binding is still read, and a read past 3e38 would change
// the output, so no compiler drops it and a layout that does not match the bindings is refused
// when the pipeline is made.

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

fn sample_base() -> f32 {
  let uv = vec2f(0.5);
  let read = textureSampleLevel(group0, linear_sampler, uv, 0, 0.0).x +
             textureSampleLevel(group1, nearest_sampler, uv, 0, 0.0).x +
             f32(textureDimensions(group2).x + textureDimensions(group3).x +
                 textureDimensions(group4).x + textureDimensions(group5).x +
                 textureDimensions(group6).x + textureDimensions(group7).x);
  return 1.0 + select(0.0, 1.0, read > 3.0e38);
}
