// The sky, drawn after the opaque passes at the far plane so that only pixels no geometry
// covers run it: a dome from the horizon colour to the zenith colour, with the warm glow
// toward the sun, seeded drifting clouds and the sun's and the moon's discs; then a field of
// fixed stars that the clouds and the glow dim. Colours are linear; the tone map takes them
// with the scene. Depth is reversed: 0 is the far plane.

struct Sky {
  view_proj: mat4x4f,  // this frame's jittered view-projection
  forward: vec4f,
  right: vec4f,    // to the frustum's right edge; w 2 / width
  up: vec4f,       // to the frustum's top edge; w 2 / height
  sun: vec4f,      // toward the sun; w the disc's strength
  moon: vec4f,     // toward the moon; w the disc's strength
  horizon: vec4f,  // w 1 for an airless sky
  zenith: vec4f,   // w the clouds' drift in noise units
  glow: vec4f,     // w the glow's strength
  cloud: vec4f,    // w the cover
  stars: vec4f,    // brightness, pixels per unit of a star's size
}

@group(0) @binding(0) var<uniform> sky: Sky;

// One star, stepped per instance.
struct Star {
  @location(0) direction: vec3f,
  @location(1) size: f32,
  @location(2) tint: vec3f,
}

// The cosines of the discs' edges: the sun 2.8° ± 0.25°, the moon 2.3° ± 0.2°.
const SUN_OUTER = 0.998583;
const SUN_INNER = 0.999010;
const MOON_OUTER = 0.999048;
const MOON_INNER = 0.999328;
const MOON_SINE = 0.04013;  // the sine of the moon's radius: its face spans -1 to 1

// ---- Noise ----

fn hash(p: vec2f) -> f32 {
  var q = fract(p * vec2f(123.34, 456.21));
  q += dot(q, q + 45.32);
  return fract(q.x * q.y);
}

fn value_noise(p: vec2f) -> f32 {
  let i = floor(p);
  let f = fract(p);
  let w = f * f * (3.0 - 2.0 * f);
  let bottom = mix(hash(i), hash(i + vec2f(1.0, 0.0)), w.x);
  let top = mix(hash(i + vec2f(0.0, 1.0)), hash(i + vec2f(1.0, 1.0)), w.x);
  return mix(bottom, top, w.y);
}

fn cloud_density(dir: vec3f) -> f32 {
  let cover = sky.cloud.w;
  if (cover < 0.001 || dir.y <= 0.0) {
    return 0.0;
  }
  // Projected onto a ceiling, so the clouds flatten toward the horizon.
  var p = dir.xz / (dir.y + 0.2) * 1.7 + vec2f(1.0, 0.35) * sky.zenith.w;
  var n = 0.0;
  var amplitude = 0.5;
  for (var octave = 0; octave < 4; octave++) {
    n += amplitude * value_noise(p);
    p = p * 2.03 + 17.1;
    amplitude *= 0.5;
  }
  let edge = 1.0 - 0.9 * cover;
  return smoothstep(edge - 0.03, edge + 0.2, n) * smoothstep(0.0, 0.2, dir.y);
}

fn horizon_glow(dir: vec3f) -> f32 {
  return sky.glow.w * pow(max(dot(dir, sky.sun.xyz), 0.0), 2.5) * exp(-4.0 * max(dir.y, 0.0)) *
         smoothstep(0.0, 0.14, dir.y);
}

// The sun's halo at cosine `s` from its centre; the water's reflection repeats this formula.
fn sun_halo(s: f32, airless: f32) -> f32 {
  let c = max(s, 0.0);
  return mix(0.5 * pow(c, 40.0) + 0.12 * pow(c, 6.0), 0.6 * pow(c, 600.0), airless);
}

// ---- Dome ----

struct DomePoint {
  @builtin(position) position: vec4f,
  @location(0) ndc: vec2f,
}

// One triangle over the whole screen, at the far plane.
@vertex
fn vs_dome(@builtin(vertex_index) index: u32) -> DomePoint {
  let xy = vec2f(f32((index << 1u) & 2u), f32(index & 2u)) * 2.0 - 1.0;
  var point: DomePoint;
  point.position = vec4f(xy, 0.0, 1.0);
  point.ndc = xy;
  return point;
}

@fragment
fn fs_dome(point: DomePoint) -> @location(0) vec4f {
  let dir = normalize(sky.forward.xyz + point.ndc.x * sky.right.xyz + point.ndc.y * sky.up.xyz);
  let airless = sky.horizon.w;
  var colour = mix(sky.horizon.rgb, sky.zenith.rgb, pow(clamp(dir.y, 0.0, 1.0), 0.85));
  // Without air the sky ends hard at the horizon.
  let lift = mix(smoothstep(-0.01, 0.02, dir.y), step(0.0, dir.y), airless);

  let glow = horizon_glow(dir);
  colour += sky.glow.rgb * glow;

  let cloud = cloud_density(dir);
  let lit = 1.4 * glow + 0.15 * max(dot(dir, sky.sun.xyz), 0.0);
  colour = mix(colour, sky.cloud.rgb + sky.glow.rgb * lit, 0.85 * cloud);

  // The sun: warmer and tinted by the glow as it sets; white and sharp without air.
  let s = dot(dir, sky.sun.xyz);
  let warm = mix(vec3f(1.0, 0.96, 0.84), 1.4 * sky.glow.rgb + 0.3,
                 0.3 * exp(-6.0 * max(sky.sun.y, 0.0)));
  let tint = mix(warm, vec3f(1.0, 0.99, 0.96), airless);
  let disc = smoothstep(SUN_OUTER, SUN_INNER, s);
  // The halo rises out of the haze over 0.1 in dir.y.
  let hazed = mix(smoothstep(-0.01, 0.1, dir.y), lift, airless);
  colour += tint * sun_halo(s, airless) * sky.sun.w * hazed * (1.0 - 0.5 * cloud);
  colour = mix(colour, 1.6 * tint, disc * sky.sun.w * lift * (1.0 - 0.8 * cloud));

  // The moon: a soft glow, then its disc with darker seas and a darkened rim.
  let moon = sky.moon.xyz;
  let m = dot(dir, moon);
  let moon_disc = smoothstep(MOON_OUTER, MOON_INNER, m);
  colour += vec3f(0.55, 0.65, 0.9) * 0.35 * pow(max(m, 0.0), 120.0) * sky.moon.w * lift *
            (1.0 - 0.6 * cloud);
  // A moon straight overhead or underfoot has no across direction of its own; its face then
  // takes x as across rather than turning every pixel NaN.
  let side = cross(moon, vec3f(0.0, 1.0, 0.0));
  let across = select(vec3f(1.0, 0.0, 0.0), normalize(side), dot(side, side) > 1e-12);
  let up = cross(across, moon);
  let offset = dir - moon * m;
  let face = vec2f(dot(offset, across), dot(offset, up)) / MOON_SINE;
  let seas = 0.22 * smoothstep(0.45, 0.65, value_noise(face * 2.2 + 7.3));
  let moon_colour = vec3f(0.9, 0.93, 1.0) * 1.15 * (1.0 - seas) * (1.0 - 0.18 * length(face));
  colour = mix(colour, moon_colour, moon_disc * sky.moon.w * lift * (1.0 - 0.5 * cloud));
  return vec4f(colour, 1.0);
}

// ---- Stars ----

struct StarPoint {
  @builtin(position) position: vec4f,
  @location(0) corner: vec2f,
  @location(1) colour: vec3f,
  @location(2) level: f32,
}

// Four vertices a star: a square of `size` × stars.y pixels round the star's point at
// infinity, at the far plane behind everything the scene drew.
@vertex
fn vs_star(star: Star, @builtin(vertex_index) index: u32) -> StarPoint {
  var point: StarPoint;
  let corner = vec2f(f32(index & 1u), f32((index >> 1u) & 1u)) - 0.5;
  point.corner = corner;
  point.colour = star.tint;
  // Stars this faint cost no pixels: every vertex lands outside the view.
  if (sky.stars.x <= 0.003) {
    point.position = vec4f(0.0, 0.0, 0.0, -1.0);
    point.level = 0.0;
    return point;
  }
  let visible = (1.0 - 0.95 * cloud_density(star.direction)) *
                (1.0 - clamp(2.0 * horizon_glow(star.direction), 0.0, 1.0));
  var clip = sky.view_proj * vec4f(star.direction, 0.0);
  let pixels = star.size * sky.stars.y;
  clip.x += corner.x * pixels * sky.right.w * clip.w;
  clip.y += corner.y * pixels * sky.up.w * clip.w;
  clip.z = 0.0;
  point.position = clip;
  point.level = sky.stars.x * visible;
  return point;
}

@fragment
fn fs_star(point: StarPoint) -> @location(0) vec4f {
  // A soft dot: full within 0.05 of the centre, gone at the square's inscribed circle. (The
  // falling edge is written as 1 - smoothstep with rising edges, which WGSL defines.)
  let falloff = 1.0 - smoothstep(0.05, 0.5, length(point.corner));
  return vec4f(point.colour * point.level, falloff * point.level);
}
