// Stand-in for the water pass.

@group(0) @binding(0) var<uniform> water: vec4f;
@group(0) @binding(1) var<storage, read> vertices: array<vec4f>;
@group(0) @binding(2) var<storage, read> origins: array<vec4f>;
@group(0) @binding(3) var chart: texture_2d<f32>;
@group(0) @binding(4) var chart_sampler: sampler;
@group(0) @binding(5) var resident: texture_2d<u32>;
@group(0) @binding(6) var scene: texture_2d<f32>;
@group(0) @binding(7) var waves: texture_2d<f32>;
@group(0) @binding(8) var caustics: texture_2d<f32>;
@group(0) @binding(9) var tiling: sampler;
@group(0) @binding(10) var clamped: sampler;

struct Shaded {
  @location(0) colour: vec4f,
  @location(1) motion: vec4f,
}

fn corner(index: u32) -> vec4f {
  let read = water.x + vertices[0].x + origins[0].x;
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.5 + select(0.0, 1.0, read > 3.0e38), 1.0);
}

@vertex fn vs_water(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  return corner(index);
}
@vertex fn vs_ring(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  return corner(index);
}

@fragment fn fs_water() -> Shaded {
  let uv = vec2f(0.5);
  let read = water.x + textureSampleLevel(chart, chart_sampler, uv, 0.0).x +
             f32(textureLoad(resident, vec2i(0), 0).x) +
             textureSampleLevel(scene, clamped, uv, 0.0).x +
             textureSampleLevel(waves, tiling, uv, 0.0).x + f32(textureDimensions(caustics).x);
  return Shaded(vec4f(0.1, 0.3, 0.5, 0.8) + select(0.0, 1.0, read > 3.0e38), vec4f(0.0, 0.0, 0.0, 1.0));
}
