// Bins the point lights into the view's froxels: 16 columns, 9 rows and 24 depth slices from
// the near plane to 160 m, one invocation a froxel. Each froxel's 64 words take the count,
// then the indices of at most 63 lights in light order. Lights are binned by their reach
// sphere against the froxel's view-space box; render/lights/point.cpp repeats the same f32
// operations in the same order for the light statistics, so change both together.

struct PointLight {
  position: vec3f,
  range: f32,
  colour: vec3f,
  shadow: u32,
  direction: vec3f,
  channel: u32,
  cone: vec2f,  // cos of the outer and inner angle; x below -1.5: no cone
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

@group(0) @binding(0) var<uniform> clusters: Clusters;
@group(0) @binding(1) var<storage, read> point_lights: array<PointLight>;
@group(0) @binding(2) var<storage, read_write> cluster_lights: array<u32>;

const COLUMNS = 16u;
const ROWS = 9u;
const FROXELS = 3456u;
const FROXEL_WORDS = 64u;
const MAX_PER_FROXEL = 63u;
const MAX_LIGHTS = 1024u;
const BATCH = 64u;            // the workgroup's size: lights moved to view space at a time
const NARROW_CONE = 0.70710678;  // half-angle of 45°

// Each batch's reach spheres in view space (xyz) with the radius (w), shared by the group;
// whether each reaches the group's box at all, and, in order, those that do.
var<workgroup> spheres: array<vec4f, 64>;
var<workgroup> reaches: array<u32, 64>;
var<workgroup> kept: array<u32, 64>;
var<workgroup> kept_count: u32;
// Which froxels are full (or past the grid), and whether all of them are.
var<workgroup> full: array<u32, 64>;
var<workgroup> all_full: u32;
// The union of the group's froxel boxes, reduced in place.
var<workgroup> lows: array<vec3f, 64>;
var<workgroup> highs: array<vec3f, 64>;

// Centre and radius of what a light can reach: the whole range round a point light or a wide
// cone, or a sphere round part of the axis of a cone no wider than a hemisphere.
fn reach_sphere(light: PointLight) -> vec4f {
  let c = min(light.cone.x, 1.0);
  if (c <= 0.0) {
    return vec4f(light.position, light.range);
  }
  var along: f32;
  var radius: f32;
  if (c >= NARROW_CONE) {
    radius = light.range / (2.0 * c);
    along = radius;
  } else {
    along = light.range * c;
    radius = light.range * sqrt(1.0 - c * c);
  }
  return vec4f(light.position + light.direction * along, radius);
}

fn view_sphere(light: PointLight) -> vec4f {
  let s = reach_sphere(light);
  let d = s.xyz - clusters.eye.xyz;
  return vec4f(dot(d, clusters.right.xyz), dot(d, clusters.up.xyz), dot(d, clusters.forward.xyz),
               s.w);
}

fn box_distance_squared(s: vec4f, low: vec3f, high: vec3f) -> f32 {
  let q = s.xyz - clamp(s.xyz, low, high);
  return q.x * q.x + q.y * q.y + q.z * q.z;
}

fn slice_depth(k: u32) -> f32 {
  return clusters.frustum.z * exp(clusters.frustum.w * (f32(k) * (1.0 / 24.0)));
}

@compute @workgroup_size(64)
fn bin_lights(@builtin(global_invocation_id) id: vec3u,
              @builtin(local_invocation_index) local: u32) {
  let froxel = id.x;
  let i = froxel % COLUMNS;
  let j = (froxel / COLUMNS) % ROWS;
  let k = froxel / (COLUMNS * ROWS);
  let z0 = slice_depth(k);
  let z1 = slice_depth(k + 1u);
  let x0 = (f32(i) * (2.0 / 16.0) - 1.0) * clusters.frustum.x;
  let x1 = (f32(i + 1u) * (2.0 / 16.0) - 1.0) * clusters.frustum.x;
  let y0 = (f32(j) * (2.0 / 9.0) - 1.0) * clusters.frustum.y;
  let y1 = (f32(j + 1u) * (2.0 / 9.0) - 1.0) * clusters.frustum.y;
  let low = vec3f(min(min(x0 * z0, x0 * z1), min(x1 * z0, x1 * z1)),
                  min(min(y0 * z0, y0 * z1), min(y1 * z0, y1 * z1)), z0);
  let high = vec3f(max(max(x0 * z0, x0 * z1), max(x1 * z0, x1 * z1)),
                   max(max(y0 * z0, y0 * z1), max(y1 * z0, y1 * z1)), z1);

  // A light that misses the union of the group's boxes misses every one of them (the union's
  // distance never rounds above a member's), so the group tests it once and its froxels skip
  // it together.
  lows[local] = low;
  highs[local] = high;
  workgroupBarrier();
  for (var stride = BATCH / 2u; stride > 0u; stride >>= 1u) {
    if (local < stride) {
      lows[local] = min(lows[local], lows[local + stride]);
      highs[local] = max(highs[local], highs[local + stride]);
    }
    workgroupBarrier();
  }
  let group_low = lows[0];
  let group_high = highs[0];

  let count = min(min(clusters.grid.w, arrayLength(&point_lights)), MAX_LIGHTS);
  let base = froxel * FROXEL_WORDS;
  let binning = froxel < FROXELS;
  var held = 0u;
  // Every invocation walks the batches together, so that the barriers stay in uniform control
  // flow. llvmpipe runs the group's invocations as vectors over shared memory, so the group
  // first keeps the batch's lights that reach its box, and stops once every froxel is full.
  for (var first = 0u; first < count; first += BATCH) {
    var reach = 0u;
    if (first + local < count) {
      let s = view_sphere(point_lights[first + local]);
      spheres[local] = s;
      reach = select(0u, 1u, box_distance_squared(s, group_low, group_high) <= s.w * s.w);
    }
    reaches[local] = reach;
    full[local] = select(0u, 1u, !binning || held >= MAX_PER_FROXEL);
    workgroupBarrier();
    if (local == 0u) {
      var n = 0u;
      var done = 1u;
      for (var b = 0u; b < BATCH; b++) {
        if (reaches[b] != 0u) {
          kept[n] = b;
          n += 1u;
        }
        done = done & full[b];
      }
      kept_count = n;
      all_full = done;
    }
    if (workgroupUniformLoad(&all_full) != 0u) {
      break;
    }
    let n = workgroupUniformLoad(&kept_count);
    for (var e = 0u; e < n; e++) {
      if (held >= MAX_PER_FROXEL) {
        break;
      }
      let b = kept[e];
      let s = spheres[b];
      if (box_distance_squared(s, low, high) <= s.w * s.w) {
        cluster_lights[base + 1u + held] = first + b;
        held += 1u;
      }
    }
    workgroupBarrier();
  }
  if (binning) {
    cluster_lights[base] = held;
  }
}
