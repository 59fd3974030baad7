// The terrain material of the cooked programs: up to twelve textures laid over the ground in
// the plane, each weighted per vertex, as detail over the vertex colour. Composed after the
// cooked file, whose pulling, lighting and fog it uses.

// One texture slot of a terrain set; matches `TerrainSlot` in render/records.hpp.
struct TerrainSlot {
  mean: vec3f,     // the texture's mean colour: detail is the texel over it
  texture: u32,    // NO_TEXTURE skips the slot
  scale: f32,      // repeats per unit
  tint: f32,       // how far the detail is desaturated toward its luminance, 0 to 1
  contrast: f32,   // multiplier of the detail's distance from 1
  roughness: f32,
}

// Matches `GpuTerrainSet`.
struct TerrainSet {
  origin: vec4f,   // xy added to the chunk-local x and z, so that chunks line up
  slots: array<TerrainSlot, 12>,
}

const TERRAIN_SLOTS: u32 = 12u;
const TERRAIN_MEAN_FLOOR: f32 = 0.004;
const TERRAIN_MIN_WEIGHT: f32 = 0.004;

struct TerrainSurface {
  @invariant @builtin(position) position: vec4f,
  @location(0) world: vec3f,
  @location(1) normal: vec3f,
  @location(2) uv: vec2f,
  @location(3) colour: vec4f,
  @location(4) previous: vec4f,
  @location(5) @interpolate(flat) ids: vec3u,
  @location(6) ground: vec2f,         // chunk-local x and z
  @location(7) weights_low: vec4f,    // slots 0 to 3
  @location(8) weights_mid: vec4f,    // slots 4 to 7
  @location(9) weights_high: vec4f,   // slots 8 to 11
}

@vertex
fn vs_terrain(@builtin(vertex_index) vertex: u32, @builtin(instance_index) slot: u32)
    -> TerrainSurface {
  let v = pull(vertex, slot);
  let s = surface_of(v);
  var out: TerrainSurface;
  out.position = s.position;
  out.world = s.world;
  out.normal = s.normal;
  out.uv = s.uv;
  out.colour = s.colour;
  out.previous = s.previous;
  out.ids = s.ids;
  out.ground = v.local.xz;
  out.weights_low = vec4f(0.0);
  out.weights_mid = vec4f(0.0);
  out.weights_high = vec4f(0.0);
  let mesh = meshes[instances[draws[slot].instance].mesh];
  if ((mesh.flags & MESH_WEIGHTS) != 0u) {
    let at = v.vertex * 3u;
    out.weights_low = unpack4x8unorm(weights[at]);
    out.weights_mid = unpack4x8unorm(weights[at + 1u]);
    out.weights_high = unpack4x8unorm(weights[at + 2u]);
  }
  return out;
}

// The slots' detail at a ground point (rgb) and their roughness (a): each slot's texel over
// its mean, desaturated by its tint and stretched by its contrast, weighted by the vertex's
// weights. Weight the slots do not take (skipped, or missing from a total below 1) counts as
// plain detail 1 and the material's roughness.
fn terrain_detail(which: u32, ground: vec2f, gx: vec2f, gy: vec2f, w: array<f32, 12>,
                  roughness: f32) -> vec4f {
  let p = ground + terrain_sets[which].origin.xy;
  var sum = vec3f(0.0);
  var rough = 0.0;
  var total = 0.0;
  for (var i = 0u; i < TERRAIN_SLOTS; i++) {
    let weight = w[i];
    let slot = terrain_sets[which].slots[i];
    if (weight < TERRAIN_MIN_WEIGHT || slot.texture == NO_TEXTURE) {
      continue;
    }
    let texel = sample_base(slot.texture, p * slot.scale, gx * slot.scale, gy * slot.scale,
                            false).rgb;
    var detail = texel / max(slot.mean, vec3f(TERRAIN_MEAN_FLOOR));
    detail = mix(detail, vec3f(dot(detail, LUMA)), slot.tint);
    detail = max(vec3f(1.0) + (detail - 1.0) * slot.contrast, vec3f(0.0));
    sum += detail * weight;
    rough += slot.roughness * weight;
    total += weight;
  }
  let rest = max(1.0 - total, 0.0);
  let whole = max(total, 1.0);
  return vec4f((sum + vec3f(rest)) / whole, (rough + roughness * rest) / whole);
}

@fragment
fn fs_terrain(in: TerrainSurface, @builtin(front_facing) front: bool) -> Shaded {
  let s = slopes(in.uv, in.world);
  let gx = dpdx(in.ground);
  let gy = dpdy(in.ground);
  let m = materials[in.ids.x];
  let w = array<f32, 12>(in.weights_low.x, in.weights_low.y, in.weights_low.z, in.weights_low.w,
                         in.weights_mid.x, in.weights_mid.y, in.weights_mid.z, in.weights_mid.w,
                         in.weights_high.x, in.weights_high.y, in.weights_high.z,
                         in.weights_high.w);
  let detail = terrain_detail(m.terrain_set, in.ground, gx, gy, w, m.roughness);
  let albedo = albedo_of(m, in.colour, vec4f(detail.rgb, 1.0), in.ids.y, in.ids.z);
  let n = shading_normal(in.normal, (m.flags & MATERIAL_FLAT) != 0u, s, front);
  let lit = shade(in.world, n, albedo.rgb, m, detail.a, in.ids.y);
  return Shaded(vec4f(lit.colour, 1.0),
                vec4f(motion_back(in.position, in.previous), 0.0, 1.0 + lit.ambient_share));
}
