// Stand-in for the cooked programs: every binding of groups 0 and 2 and every entry point,
// each output a constant that reads of its bindings could only change past 3e38. Vertex
// stages read only the vertex-visible scene bindings; depth-only stages only groups 0 and 1,
// which is all the "shadow casters" layout has.

@group(0) @binding(0) var<uniform> frame: vec4f;
@group(0) @binding(1) var<storage, read> positions: array<f32>;
@group(0) @binding(2) var<storage, read> normals: array<u32>;
@group(0) @binding(3) var<storage, read> uvs: array<u32>;
@group(0) @binding(4) var<storage, read> colours: array<u32>;
@group(0) @binding(5) var<storage, read> meshes: array<Mesh>;
@group(0) @binding(6) var<storage, read> instances: array<Instance>;
@group(0) @binding(7) var<storage, read> draws: array<Draw>;
@group(0) @binding(8) var<storage, read> materials: array<vec4f>;
@group(0) @binding(9) var<storage, read> weights: array<u32>;
@group(0) @binding(10) var<storage, read> palettes: array<vec4f>;
@group(0) @binding(11) var<storage, read> terrain_sets: array<vec4u>;
@group(0) @binding(12) var<storage, read> origins: array<vec4f>;
@group(0) @binding(13) var<storage, read> motions: array<vec4f>;

@group(2) @binding(0) var<uniform> shadows: vec4f;
@group(2) @binding(1) var shadow_map: texture_depth_2d_array;
@group(2) @binding(2) var shadow_sampler: sampler_comparison;

struct Shaded {
  @location(0) colour: vec4f,
  @location(1) motion: vec4f,
}

fn corner(index: u32) -> vec4f {
  let read = frame.x + positions[0] + f32(normals[0] + uvs[0] + colours[0] + meshes[0].first +
             instances[0].mesh + draws[0].count + weights[0]) + materials[0].x + origins[0].x +
             motions[0].x;
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.5 + select(0.0, 1.0, read > 3.0e38), 1.0);
}

fn surface() -> f32 {
  let read = frame.x + materials[0].x + palettes[0].x + f32(terrain_sets[0].x);
  return sample_base() + select(0.0, 1.0, read > 3.0e38);
}

fn lit() -> Shaded {
  let read = shadows.x + textureSampleCompareLevel(shadow_map, shadow_sampler, vec2f(0.5), 0, 0.5);
  let light = surface() * light_field_touch() + select(0.0, 1.0, read > 3.0e38);
  return Shaded(vec4f(0.5, 0.25, 0.125, 1.0) * light, vec4f(0.0, 0.0, 0.0, 1.0));
}

@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  return corner(index);
}
@vertex fn vs_void(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  return corner(index);
}
@vertex fn vs_shadow(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  return corner(index);
}

@fragment fn fs_opaque() -> Shaded { return lit(); }
@fragment fn fs_opaque_dithered() -> Shaded { return lit(); }
@fragment fn fs_cutout() -> Shaded { return lit(); }
@fragment fn fs_unlit() -> Shaded { return lit(); }
@fragment fn fs_blend() -> Shaded { return lit(); }
@fragment fn fs_character_fade() -> @location(0) vec4f { return lit().colour; }
@fragment fn fs_void() -> @location(0) vec4f { return lit().colour; }
@fragment fn fs_depth_dithered() { if (surface() < 0.0) { discard; } }
@fragment fn fs_depth_cutout() { if (surface() < 0.0) { discard; } }
@fragment fn fs_shadow_cutout() { if (surface() < 0.0) { discard; } }
