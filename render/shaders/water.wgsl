// The water: the region sheets (`vs_water`, reading the water-vertex store) and the open-sea
// ring (`vs_ring`), both shaded by `fs_water` over the scene copy, which holds the frame's
// colour and, in alpha, the height of the surface each texel sees.

const VERTEX_WORDS: u32 = 12u;
const SEA: u32 = 3u;
const ROUGHNESS: f32 = 0.09;
const WAVE_STRENGTH: f32 = 0.22;
const GLINT_STRENGTH: f32 = 0.6;
const REFRACT: f32 = 0.025;
const CAUSTIC_GAIN: f32 = 2.2;
const REFLECT_MIN: f32 = 0.3;
const DEEP_AT: f32 = 3.0;
// How fast each channel fades per metre of water looked through.
const ABSORB: vec3f = vec3f(1.7, 0.6, 0.45);
const SKY: f32 = -1000.0;
const TRACE_STEPS: i32 = 12;
const WATER_REACTIVE: f32 = 0.25;
// The sky's constant of the same name: the halo rises out of the haze over this much of y.
const HAZE_RISE: f32 = 0.1;
const PI: f32 = 3.141592653589793;

struct Water {
  view_proj: mat4x4f,
  eye: vec4f,
  forward: vec4f,
  sun_direction: vec4f,
  sun: vec4f,
  sky: vec4f,
  fog_colour: vec4f,
  fog: vec4f,
  ring: vec4f,
  chart: vec4f,
  regions: vec4f,
  horizon: vec4f,
  zenith: vec4f,
  night: vec4f,
  clock: vec4f,
  origin: vec4f,
  shallow: array<vec4f, 4>,
  deep: array<vec4f, 4>,
  foam: vec4f,
  halo: vec4f,
  glow: vec4f,
  previous: mat4x4f,
  jitter: vec4f,
}

@group(0) @binding(0) var<uniform> water: Water;
// Water vertices, VERTEX_WORDS words each: position (3 f32), depth, colour (4 words), cover,
// kind, origin slot, 0.
@group(0) @binding(1) var<storage, read> vertices: array<u32>;
@group(0) @binding(2) var<storage, read> origins: array<vec4f>;
@group(0) @binding(3) var chart: texture_2d<f32>;
@group(0) @binding(4) var chart_sampler: sampler;
@group(0) @binding(5) var resident: texture_2d<u32>;
@group(0) @binding(6) var scene: texture_2d<f32>;
@group(0) @binding(7) var waves: texture_2d<f32>;
@group(0) @binding(8) var caustics: texture_2d<f32>;
@group(0) @binding(9) var tiling: sampler;
@group(0) @binding(10) var clamped: sampler;

struct Surface {
  @builtin(position) position: vec4f,
  @location(0) world: vec3f,
  @location(1) cover: f32,
  @location(2) @interpolate(flat) kind: u32,
  @location(3) @interpolate(flat) ring: u32,
  @location(4) previous: vec4f,
}

struct Shaded {
  @location(0) colour: vec4f,
  @location(1) motion: vec4f,
}

fn surface_at(world: vec3f, cover: f32, kind: u32, ring: u32) -> Surface {
  var out: Surface;
  out.position = water.view_proj * vec4f(world, 1.0);
  out.world = world;
  out.cover = cover;
  out.kind = kind;
  out.ring = ring;
  out.previous = water.previous * vec4f(world, 1.0);
  return out;
}

@vertex
fn vs_water(@builtin(vertex_index) index: u32) -> Surface {
  let at = VERTEX_WORDS * index;
  let local = vec3f(bitcast<f32>(vertices[at]), bitcast<f32>(vertices[at + 1u]),
                    bitcast<f32>(vertices[at + 2u]));
  let world = local + origins[vertices[at + 10u]].xyz;
  return surface_at(world, bitcast<f32>(vertices[at + 8u]), min(vertices[at + 9u], SEA), 0u);
}

// Two triangles of sea level under the camera, ring.z to either side.
@vertex
fn vs_ring(@builtin(vertex_index) index: u32) -> Surface {
  var corners = array<vec2f, 6>(vec2f(-1.0, -1.0), vec2f(1.0, -1.0), vec2f(1.0, 1.0),
                                vec2f(-1.0, -1.0), vec2f(1.0, 1.0), vec2f(-1.0, 1.0));
  let corner = corners[min(index, 5u)] * water.ring.z;
  let world = vec3f(water.ring.x + corner.x, water.ring.w, water.ring.y + corner.y);
  return surface_at(world, 1.0, SEA, 1u);
}

// Whether the ring draws at this point: the chart says sea and no resident region draws its
// own water there.
fn open_sea(world: vec3f) -> bool {
  // A tile (x, y) is centred on the point (x, y).
  let corner = world.xz + water.chart.xy + 0.5;
  let region = vec2i(floor(corner / water.regions.z));
  // Columns wrap around the planet (a true modulo: column -1 is the last); rows do not.
  let columns = max(i32(water.regions.x), 1);
  let column = ((region.x % columns) + columns) % columns;
  if (region.y >= 0 && region.y < i32(water.regions.y)) {
    if (textureLoad(resident, vec2i(column, region.y), 0).x != 0u) {
      return false;
    }
  }
  let uv = (corner / water.chart.z + 0.5) / vec2f(textureDimensions(chart));
  return textureSampleLevel(chart, chart_sampler, uv, 0.0).x > water.regions.w + 0.5 / 255.0;
}

// The surface's x and z slopes: two drifting scales of the wave texture.
fn wave_slope(p: vec2f) -> vec2f {
  let t = water.clock.x;
  let a = textureSample(waves, tiling, p / 11.0 + t * vec2f(0.016, 0.006)).rg - 0.5;
  let b = textureSample(waves, tiling, p / 4.3 + t * vec2f(-0.023, 0.031)).rg - 0.5;
  return a + 0.7 * b;
}

// Light focused on the bed: where two drifting layers of the caustic web cross.
fn caustic(p: vec2f, warp: vec2f) -> f32 {
  let t = water.clock.x;
  let q = p / 3.1 + 0.35 * warp;
  let a = textureSample(caustics, tiling, q + t * vec2f(0.021, 0.012)).r;
  let b = textureSample(caustics, tiling, 0.81 * q + vec2f(0.37, 0.71) - t * vec2f(0.015, 0.019)).r;
  return min(a, b);
}

// The GGX specular term of a dielectric.
fn glint(n: vec3f, v: vec3f, l: vec3f) -> f32 {
  let h = normalize(l + v);
  let n_dot_l = clamp(dot(n, l), 0.0, 1.0);
  let n_dot_v = clamp(dot(n, v), 0.0, 1.0);
  let n_dot_h = clamp(dot(n, h), 0.0, 1.0);
  let v_dot_h = clamp(dot(v, h), 0.0, 1.0);
  let a2 = ROUGHNESS * ROUGHNESS * ROUGHNESS * ROUGHNESS;
  let fresnel = 0.04 + 0.96 * pow(1.0 - v_dot_h, 5.0);
  let gv = n_dot_l * sqrt(a2 + (1.0 - a2) * n_dot_v * n_dot_v);
  let gl = n_dot_v * sqrt(a2 + (1.0 - a2) * n_dot_l * n_dot_l);
  let visibility = 0.5 / max(gv + gl, 1e-6);
  let d = n_dot_h * n_dot_h * (a2 - 1.0) + 1.0;
  return fresnel * visibility * a2 / (PI * d * d);
}

// The sun's halo as the sky draws it.
fn sun_halo(ray: vec3f) -> vec3f {
  let s = water.halo.xyz;
  let toward = max(dot(ray, s), 0.0);
  let tint = mix(vec3f(1.0, 0.96, 0.84), water.glow.rgb * 1.4 + 0.3,
                 exp(-max(s.y, 0.0) * 6.0) * 0.3);
  return tint * (pow(toward, 40.0) * 0.5 + pow(toward, 6.0) * 0.12) * water.halo.w *
         smoothstep(-0.01, HAZE_RISE, ray.y);
}

// Where a point lands in the scene copy (uv), and its clip w.
fn scene_uv(world: vec3f) -> vec3f {
  let clip = water.view_proj * vec4f(world, 1.0);
  return vec3f(clip.xy / clip.w * vec2f(0.5, -0.5) + 0.5, clip.w);
}

// Marches the mirrored ray through the scene copy: the colour of the first surface it passes
// behind, faded toward the screen's edges and with distance; alpha 0 for a miss.
fn trace_reflection(origin: vec3f, ray: vec3f) -> vec4f {
  var stride = 0.5;
  var t = stride;
  for (var step = 0; step < TRACE_STEPS; step++) {
    let at = origin + ray * t;
    let uv = scene_uv(at);
    if (uv.z < 0.1 || any(uv.xy < vec2f(0.0)) || any(uv.xy > vec2f(1.0))) {
      break;
    }
    let seen = textureSampleLevel(scene, clamped, uv.xy, 0.0);
    let toward = at - water.eye.xyz;
    let reach = length(toward);
    let down = toward.y / reach;
    if (down < -0.02 && seen.a > SKY + 1.0) {
      let behind = reach - (seen.a - water.eye.y) / down;
      if (behind > 0.0 && behind < 2.0 * stride + 0.4) {
        let edge = smoothstep(vec2f(0.0), vec2f(0.12), uv.xy) *
                   smoothstep(vec2f(0.0), vec2f(0.12), 1.0 - uv.xy);
        return vec4f(seen.rgb, edge.x * edge.y * (1.0 - smoothstep(18.0, 30.0, t)));
      }
    }
    t += stride;
    stride *= 1.3;
  }
  return vec4f(0.0);
}

@fragment
fn fs_water(surface: Surface) -> Shaded {
  let world = surface.world;
  let kind = min(surface.kind, SEA);

  // The waves, and how level the surface lies.
  let p = world.xz + water.origin.xy;
  let slope = wave_slope(p);
  let flatness = smoothstep(0.6, 0.9, normalize(cross(dpdy(world), dpdx(world))).y);

  let to_eye = normalize(water.eye.xyz - world);
  let steep = max(to_eye.y, 0.1);

  // The bed through the surface: bent by the waves where the bent point is still under water.
  let uv = surface.position.xy * water.clock.zw;
  let straight = textureSampleLevel(scene, clamped, uv, 0.0);
  let level = world.y;
  let bent_uv = uv + slope * REFRACT * smoothstep(0.0, 1.5, level - straight.a);
  let bent = textureSampleLevel(scene, clamped, bent_uv, 0.0);
  let under = select(straight, bent, bent.a < level);
  let bed_depth = max(level - under.a, 0.0);
  let through = bed_depth / steep;
  let bed_at = p - to_eye.xz / steep * bed_depth;
  let lit = smoothstep(0.02, 0.3, bed_depth) * exp(-0.5 * bed_depth);
  let bed = under.rgb * (1.0 + CAUSTIC_GAIN * water.clock.y * lit * caustic(bed_at, slope));

  // Metres to the waterline, from how fast the bed rises: a flat bar just under the surface
  // is no shore.
  let rise_x = abs(dpdx(straight.a)) / max(length(dpdx(world.xz)), 1e-4);
  let rise_y = abs(dpdy(straight.a)) / max(length(dpdy(world.xz)), 1e-4);
  let to_shore = bed_depth / max(max(rise_x, rise_y), 1e-3);

  // Derivatives above are taken by the whole quad; only then may a fragment leave.
  if (surface.ring != 0u && !open_sea(world)) {
    discard;
  }

  var foam = flatness * smoothstep(0.0, 0.03, bed_depth) *
             (1.0 - smoothstep(0.05, 0.13, bed_depth)) * (1.0 - smoothstep(0.5, 1.5, to_shore));
  if (kind == 0u) {
    foam = 0.0;
  }

  var albedo = mix(water.shallow[kind].rgb, water.deep[kind].rgb,
                   smoothstep(0.0, DEEP_AT, bed_depth));
  albedo = mix(albedo, water.foam.rgb, foam) * mix(water.night.x, 1.0, foam);

  // The glints see choppier waves than the reflection.
  let wave_normal = normalize(vec3f(-slope.x, 1.0 / WAVE_STRENGTH, -slope.y));
  let glint_normal = normalize(vec3f(-slope.x, 1.0 / GLINT_STRENGTH, -slope.y));
  let key = water.sun_direction.xyz;
  let n_dot_l = max(dot(glint_normal, key), 0.0);
  let body = albedo * (water.sky.rgb + water.sun.rgb * n_dot_l) / PI;
  let specular = water.sun.rgb * n_dot_l * glint(glint_normal, to_eye, key);

  let facing = clamp(dot(wave_normal, to_eye), 0.0, 1.0);
  let shore = smoothstep(0.0, 0.1, bed_depth) * (1.0 - foam);
  let fresnel = (REFLECT_MIN + (1.0 - REFLECT_MIN) * pow(1.0 - facing, 4.0)) * shore;
  let mirror = reflect(-to_eye, normalize(mix(vec3f(0.0, 1.0, 0.0), wave_normal, 0.6)));
  let up = smoothstep(0.0, 0.7, mirror.y) * (1.0 - water.horizon.w);
  var reflection = (mix(water.horizon.rgb, water.zenith.rgb, up) + sun_halo(mirror)) *
                   water.night.y;
  if (water.zenith.w > 0.5) {
    let hit = trace_reflection(world, mirror);
    reflection = mix(reflection, hit.rgb, hit.a);
  }

  let clarity = exp(-through * ABSORB) * (1.0 - foam);
  var colour = mix(bed * clarity + body * (1.0 - clarity), reflection, fresnel);
  colour = colour * water.night.z + specular * shore * water.night.w;

  let depth = dot(world - water.eye.xyz, water.forward.xyz);
  let fogged = smoothstep(water.fog.x, water.fog.y, depth) * water.fog.z;
  let alpha = smoothstep(0.15, 0.5, surface.cover);

  // Where this point was last frame, in the motion target's units.
  let ndc = vec2f(surface.position.x * water.jitter.z - 1.0,
                  1.0 - surface.position.y * water.jitter.w) - water.jitter.xy;
  let back = (ndc - surface.previous.xy / max(surface.previous.w, 1e-4)) * vec2f(0.5, -0.5);

  var out: Shaded;
  out.colour = vec4f(mix(colour, water.fog_colour.rgb, fogged), mix(alpha, 1.0, fogged));
  out.motion = vec4f(back, WATER_REACTIVE, 1.0);
  return out;
}
