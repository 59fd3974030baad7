// The night lights' group 3 and the lookups over it: the tile light map round the viewer,
// the point lights binned into the view's froxels and their cube shadows. Only group-3
// declarations and functions of them live here, so the particle programs compose this file
// without the cooked one. Struct layouts match render/lights/point.hpp and
// render/lights/night_lights_cpu.hpp.

struct Lights {
  window: vec4f,   // the window's north-west tile in the scene frame (xy), its side (zw)
  weights: vec4f,  // night weight, fill weight, storeys held, normal nudge in tiles
  glow: vec4f,     // glow materials' multiple, halo strength, brightest halo, 0
  halo: vec4f,     // least lift, lift per metre of size, fade-in view depths
  schedule: array<vec4f, 4>,  // weight of phase mask m at [m / 4][m % 4]
  point: vec4f,    // lights written, face side in texels, shadow offsets along n and to the light
}

struct Halo {
  position: vec3f,  // relative to its origin slot
  origin: u32,
  colour: vec3f,
  size: f32,
  mask: u32,
  indoors: u32,
  reserved: vec2u,
}

struct PointLight {
  position: vec3f,
  range: f32,
  colour: vec3f,
  shadow: u32,      // slot, or 0xffffffff when unshadowed
  direction: vec3f,
  channel: u32,     // 0 night weight, 1 fill weight, 2 none
  cone: vec2f,      // cos of the outer and inner angle; x below -1.5: no cone
  reserved: vec2f,
}

struct Clusters {
  eye: vec4f,
  right: vec4f,
  up: vec4f,
  forward: vec4f,
  frustum: vec4f,  // tan of half the width and height, near, ln(160 / near)
  grid: vec4u,     // 16, 9, 24, lights written
}

struct PointShadows {
  matrices: array<mat4x4f, 96>,  // one per face layer: slot × 6 + face
}

@group(3) @binding(0) var<uniform> lights: Lights;
@group(3) @binding(1) var light_night: texture_2d_array<f32>;
@group(3) @binding(2) var light_fill: texture_2d_array<f32>;
@group(3) @binding(3) var light_sampler: sampler;
@group(3) @binding(4) var<storage, read> halos: array<Halo>;
@group(3) @binding(5) var<storage, read> point_lights: array<PointLight>;
@group(3) @binding(6) var<storage, read> cluster_lights: array<u32>;
@group(3) @binding(7) var<uniform> clusters: Clusters;
@group(3) @binding(8) var<uniform> point_shadows: PointShadows;
@group(3) @binding(9) var point_atlas: texture_depth_2d_array;
@group(3) @binding(10) var point_sampler: sampler_comparison;

const EDGE_FADE = 6.0;        // tiles over which the map fades out at the window's edge
const NO_FLOOR = -500.0;      // a floor height at or below this: the storey has no floor here
const FLOOR_SLACK = 0.08;     // metres a storey's floor may stand above the point
const HEIGHT_FREE = 2.0;      // metres above the floor the light keeps its strength
const HEIGHT_FALLOFF = 0.22;  // loss per metre above that
const TILE_LAYERS = 4u;

const FROXEL_COLUMNS = 16u;
const FROXEL_ROWS = 9u;
const FROXEL_SLICES = 24u;
const FROXEL_WORDS = 64u;
const FROXEL_LIGHTS = 63u;
const SHADOW_SLOTS = 16u;
const SPOT_CONE_BELOW = -1.5;  // cone.x below this: a point light without a cone

// The weight of a point light's channel: the night weight, the fill weight, or none.
fn channel_weight(channel: u32) -> f32 {
  if (channel == 0u) {
    return lights.weights.x;
  }
  if (channel == 1u) {
    return lights.weights.y;
  }
  return 1.0;
}

// How strongly a point light reaches a point `to_light` short of it (`d2` the squared length,
// within the light's range): windowed to nothing at the range, weighted by the light's channel
// and narrowed by its cone. Unshadowed.
fn point_light_reach(light: PointLight, to_light: vec3f, d2: f32) -> f32 {
  let r2 = light.range * light.range;
  let ratio = d2 / r2;
  let window = saturate(1.0 - ratio * ratio);
  var strength = window * window / max(d2, 0.01) * channel_weight(light.channel);
  if (light.cone.x >= SPOT_CONE_BELOW) {
    let l = to_light * inverseSqrt(max(d2, 1e-6));
    strength *= smoothstep(light.cone.x, light.cone.y, -dot(l, light.direction));
  }
  return strength;
}

// The tile light map's light at a scene point: both channels of the storey the point stands
// in, weighted, faded at the window's edge and above the floor. Zero without a map.
fn tile_light_at(world: vec3f, n: vec3f) -> vec3f {
  let storeys = lights.weights.z;
  if (storeys < 0.5) {
    return vec3f(0.0);
  }
  let texel = world.xz + n.xz * lights.weights.w - lights.window.xy + 0.5;
  let inside = min(texel, lights.window.zw - texel);
  let fade = clamp(min(inside.x, inside.y) / EDGE_FADE, 0.0, 1.0);
  if (fade <= 0.0) {
    return vec3f(0.0);
  }
  let side = vec2i(textureDimensions(light_night));
  let tile = clamp(vec2i(floor(texel)), vec2i(0), side - 1);
  var layer = 0u;
  var floor_at = textureLoad(light_night, tile, 0, 0).a;
  for (var l = 1u; l < TILE_LAYERS; l++) {
    if (f32(l) >= storeys) {
      break;
    }
    let f = textureLoad(light_night, tile, l, 0).a;
    if (f > NO_FLOOR && f - world.y <= FLOOR_SLACK) {
      layer = l;
      floor_at = f;
    }
  }
  var rise = 0.0;
  if (floor_at > NO_FLOOR) {
    rise = max(world.y - floor_at - HEIGHT_FREE, 0.0);
  }
  let uv = texel / lights.window.zw;
  let night = textureSampleLevel(light_night, light_sampler, uv, layer, 0.0).rgb;
  let fill = textureSampleLevel(light_fill, light_sampler, uv, layer, 0.0).rgb;
  return (night * lights.weights.x + fill * lights.weights.y) * fade /
         (1.0 + rise * HEIGHT_FALLOFF);
}

// The froxel a scene point shades with; points nearer than the near plane use slice 0 and
// points past 160 m the last slice.
fn cluster_of(world: vec3f) -> u32 {
  let d = world - clusters.eye.xyz;
  let near = clusters.frustum.z;
  let depth = max(dot(d, clusters.forward.xyz), near);
  let slice = floor(log(depth / near) / clusters.frustum.w * f32(FROXEL_SLICES));
  let plane = vec2f(dot(d, clusters.right.xyz), dot(d, clusters.up.xyz)) /
              (depth * clusters.frustum.xy) * 0.5 + 0.5;
  let cell = floor(plane * vec2f(f32(FROXEL_COLUMNS), f32(FROXEL_ROWS)));
  let k = u32(clamp(slice, 0.0, f32(FROXEL_SLICES - 1u)));
  let i = u32(clamp(cell.x, 0.0, f32(FROXEL_COLUMNS - 1u)));
  let j = u32(clamp(cell.y, 0.0, f32(FROXEL_ROWS - 1u)));
  return (min(k, FROXEL_SLICES - 1u) * FROXEL_ROWS + min(j, FROXEL_ROWS - 1u)) * FROXEL_COLUMNS +
         min(i, FROXEL_COLUMNS - 1u);
}

// The cube face of a direction from the light: the largest component, ties to x then y;
// +x 0, -x 1, +y 2, -y 3, +z 4, -z 5.
fn cube_face(r: vec3f) -> u32 {
  let a = abs(r);
  if (a.x >= a.y && a.x >= a.z) {
    return select(1u, 0u, r.x >= 0.0);
  }
  if (a.y >= a.z) {
    return select(3u, 2u, r.y >= 0.0);
  }
  return select(5u, 4u, r.z >= 0.0);
}

// 1 where the light at `light` reaches `world` past its cube shadow in slot `slot`, else 0.
// The tap moves off the surface by 1.5 texels along the normal and 1 toward the light, a
// texel being what one face texel spans at the point's distance.
fn point_shadow(world: vec3f, n: vec3f, light: vec3f, slot: u32) -> f32 {
  let to_light = light - world;
  let distance = length(to_light);
  let texel = 2.0 * distance / lights.point.y;
  let p = world + n * (lights.point.z * texel) +
          to_light / max(distance, 1e-6) * (lights.point.w * texel);
  let layer = min(slot, SHADOW_SLOTS - 1u) * 6u + cube_face(p - light);
  let clip = point_shadows.matrices[layer] * vec4f(p, 1.0);
  let uv = clip.xy / clip.w * vec2f(0.5, -0.5) + 0.5;
  return textureSampleCompareLevel(point_atlas, point_sampler, uv, layer, clip.z / clip.w);
}
