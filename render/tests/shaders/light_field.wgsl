// Stand-in for the night lights' group 3; every binding read (see textures_arrays).

@group(3) @binding(0) var<uniform> lights: vec4f;
@group(3) @binding(1) var light_night: texture_2d_array<f32>;
@group(3) @binding(2) var light_fill: texture_2d_array<f32>;
@group(3) @binding(3) var light_sampler: sampler;
@group(3) @binding(4) var<storage, read> halos: array<vec4f>;
@group(3) @binding(5) var<storage, read> point_lights: array<vec4f>;
@group(3) @binding(6) var<storage, read> cluster_lights: array<u32>;
@group(3) @binding(7) var<uniform> clusters: vec4f;
@group(3) @binding(8) var<uniform> point_shadows: vec4f;
@group(3) @binding(9) var point_shadow_map: texture_depth_2d_array;
@group(3) @binding(10) var point_shadow_sampler: sampler_comparison;

fn light_field_touch() -> f32 {
  let uv = vec2f(0.5);
  let read = lights.x + textureSampleLevel(light_night, light_sampler, uv, 0, 0.0).x +
             f32(textureDimensions(light_fill).x) + halos[0].x + point_lights[0].x +
             f32(cluster_lights[0]) + clusters.x + point_shadows.x +
             textureSampleCompareLevel(point_shadow_map, point_shadow_sampler, uv, 0, 0.5);
  return 1.0 + select(0.0, 1.0, read > 3.0e38);
}
