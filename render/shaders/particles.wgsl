// The ambient particles: camera-facing sprites of four kinds (drifting dust round the viewer,
// smoke and steam plumes, sparks, moths round lamps) moved entirely here from each instance's
// seeded attributes, the render clock and the "particles" uniform. Composed after a depth file
// (`scene_depth` over binding 1 of group 0) and light_field (the night lights in group 3).
// `Particles` matches ParticleUniform in render/particles/particles_cpu.hpp.

const TAU = 6.2831853;
const PI = 3.14159265;
const DRIFT_SPAN = vec3f(40.0, 14.0, 40.0);
const DRIFT_TURBULENCE = 0.25;
const PARTICLE_REACTIVE = 0.6;  // share of a sprite's alpha in the reactive mask

// A source's slot: a = position and 1 when on (all 0 when off); b = darkness, share, rise
// height, spread.
struct AmbientSlot {
  a: vec4f,
  b: vec4f,
}

struct Particles {
  view_proj: mat4x4f,
  camera: vec4f,      // 2 / width, 2 / height, pixels a metre spans at a metre, clock seconds
  depth: vec4f,       // near, far, soft edge in metres, 0
  centre: vec4f,      // the viewer in the scene, the dust's opacity
  wrapped: vec4f,     // the viewer's world position wrapped into the drift volume
  wind: vec4f,        // displacement (x, z), bend (x, z)
  light: vec4f,       // the key light's linear colour
  drift_tint: vec4f,
  drawn: vec4f,       // drift, plume, sparks, moths
  opacity: vec4f,     // drift, plume, sparks, moths
  plume: array<AmbientSlot, 16>,
  sparks: array<AmbientSlot, 16>,
  moths: array<vec4f, 24>,  // position, on flag
}

@group(0) @binding(0) var<uniform> particles: Particles;

// Per instance: offset and look are 0 to 1 (look: size, lifetime phase, tint, lag); index is
// the sprite's place within its kind.
struct Particle {
  @location(0) offset: vec3f,
  @location(1) index: f32,
  @location(2) look: vec4f,
}

struct Sprite {
  @builtin(position) clip: vec4f,
  @location(0) colour: vec4f,  // rgb, and the sprite's alpha
  @location(1) corner: vec2f,  // 0 to 1 across the quad
  @location(2) distance: f32,  // view depth in metres
}

struct Shaded {
  @location(0) colour: vec4f,
  @location(1) reactive: vec4f,  // the temporal anti-aliasing's reactive mask, in blue
}

// Four vertices a sprite, a triangle strip: (0, 0), (1, 0), (0, 1), (1, 1).
fn corner_of(vertex: u32) -> vec2f {
  return vec2f(f32(vertex & 1u), f32(vertex >> 1u));
}

// Outside the clip volume with nothing to show: the quad makes no fragments.
fn hidden(vertex: u32) -> Sprite {
  return Sprite(vec4f(2.0, 2.0, 2.0, 1.0), vec4f(0.0), corner_of(vertex), 0.0);
}

// A sprite `diameter` metres across round `world`, at least a pixel, hidden behind the near
// plane.
fn place(world: vec3f, diameter: f32, vertex: u32, colour: vec3f, tint: f32, alpha: f32)
    -> Sprite {
  let clip = particles.view_proj * vec4f(world, 1.0);
  if (clip.w <= particles.depth.x) {
    return hidden(vertex);
  }
  let corner = corner_of(vertex);
  let pixels = max(diameter * particles.camera.z / clip.w, 1.0);
  let moved = clip.xy + (corner - 0.5) * pixels * particles.camera.xy * clip.w;
  return Sprite(vec4f(moved, clip.zw), vec4f(colour * (0.85 + 0.15 * tint), alpha), corner,
                clip.w);
}

// The light a lit sprite takes at `world`: the key light, the tile light map's light with no
// normal, and each point light of the point's froxel as if faced head-on, unshadowed.
fn particle_light(world: vec3f) -> vec3f {
  var total = particles.light.rgb + tile_light_at(world, vec3f(0.0));
  if (lights.point.x < 0.5) {
    return total;
  }
  let base = cluster_of(world) * FROXEL_WORDS;
  let count = min(cluster_lights[base], FROXEL_LIGHTS);
  for (var e = 0u; e < count; e++) {
    let light = point_lights[cluster_lights[base + 1u + e]];
    let to_light = light.position - world;
    let d2 = dot(to_light, to_light);
    let r2 = light.range * light.range;
    if (d2 >= r2) {
      continue;
    }
    total += light.colour * point_light_reach(light, to_light, d2) / PI;
  }
  return total;
}

// `v` wrapped into [0, span) per axis, never negative.
fn wrap_span(v: vec3f, span: vec3f) -> vec3f {
  return clamp(v - floor(v / span) * span, vec3f(0.0), span);
}

// Dust in a 40 × 14 × 40 m volume round the viewer, carried by the wind and stirred.
@vertex
fn vs_drift(p: Particle, @builtin(vertex_index) vertex: u32) -> Sprite {
  if (p.index >= particles.drawn.x) {
    return hidden(vertex);
  }
  let t = particles.camera.w;
  let carried = particles.wind.xy * (0.6 + 0.4 * p.look.w);
  let home = p.offset * DRIFT_SPAN + vec3f(carried.x, 0.0, carried.y);
  let stir = vec3f(
      DRIFT_TURBULENCE * sin(0.7 * t + TAU * p.look.y + 0.3 * home.z),
      0.5 * DRIFT_TURBULENCE * sin(0.5 * t + TAU * p.look.x),
      DRIFT_TURBULENCE * cos(0.6 * t + TAU * p.look.z + 0.3 * home.x));
  let half = DRIFT_SPAN * 0.5;
  let relative = wrap_span(home + stir - particles.wrapped.xyz + half, DRIFT_SPAN) - half;
  let reach = abs(relative) / half;
  let fade = 1.0 - smoothstep(0.8, 1.0, max(reach.x, max(reach.y, reach.z)));
  let world = particles.centre.xyz + relative;
  let colour = particles.drift_tint.rgb * particle_light(world);
  return place(world, mix(0.07, 0.16, p.look.x), vertex, colour, p.look.z,
               fade * particles.opacity.x);
}

// Smoke (darkness 1) or steam (0) rising from a slot's source, leaning with the wind.
@vertex
fn vs_plume(p: Particle, @builtin(vertex_index) vertex: u32) -> Sprite {
  let slot = particles.plume[u32(p.index) % 16u];
  let a = slot.a;
  let b = slot.b;
  if (p.index >= particles.drawn.y || a.w < 0.5 || p.look.w > b.y) {
    return hidden(vertex);
  }
  let t = particles.camera.w;
  let life = (2.6 + 1.6 * p.look.y) * (0.7 + 0.12 * b.z);
  let u = fract(t / life + p.offset.x);
  let spread = (p.offset.yz - 0.5) * b.w * (0.4 + 1.6 * u);
  let sway = vec2f(sin(1.3 * t + TAU * p.offset.z), cos(1.1 * t + TAU * p.offset.y)) * 0.12 * u;
  let lean = particles.wind.zw * u * u * b.z * 0.9;
  let across = spread + sway + lean;
  let world = a.xyz + vec3f(across.x, u * b.z, across.y);
  let colour = mix(vec3f(0.84, 0.89, 0.96), vec3f(0.2, 0.19, 0.19), b.x) * particle_light(world);
  let fade = smoothstep(0.0, 0.12, u) * (1.0 - smoothstep(0.4, 1.0, u)) * mix(0.8, 0.9, b.x);
  let diameter = mix(0.45, 0.9, p.look.x) * mix(0.5, 2.2, u);
  return place(world, diameter, vertex, colour, p.look.z, fade * particles.opacity.y);
}

// Short bursts thrown up and out from a slot's source; they glow by themselves.
@vertex
fn vs_sparks(p: Particle, @builtin(vertex_index) vertex: u32) -> Sprite {
  let slot = particles.sparks[u32(p.index) % 16u];
  let a = slot.a;
  let b = slot.b;
  if (p.index >= particles.drawn.z || a.w < 0.5 || p.look.w > b.y) {
    return hidden(vertex);
  }
  let t = particles.camera.w;
  let life = 0.7 + 0.8 * p.look.y;
  let u = fract(t / life + p.offset.x);
  let direction = (p.offset.yz - 0.5) * 2.0;
  let burst = direction * (0.3 + b.w) * 1.6 * u + particles.wind.zw * u * u * 0.5;
  let world = a.xyz + vec3f(burst.x, b.z * (1.6 * u - 1.2 * u * u), burst.y);
  let colour = mix(vec3f(1.0, 0.55, 0.2), vec3f(1.0, 0.85, 0.5), p.look.z) * 0.8;
  let fade = pow(1.0 - u, 1.5) * smoothstep(0.0, 0.05, u);
  return place(world, mix(0.025, 0.05, p.look.x), vertex, colour, p.look.z,
               fade * particles.opacity.z);
}

// Moths circling a lamp's slot at night, flickering; they glow by themselves.
@vertex
fn vs_moths(p: Particle, @builtin(vertex_index) vertex: u32) -> Sprite {
  let a = particles.moths[u32(p.index) % 24u];
  if (p.index >= particles.drawn.w || a.w < 0.5) {
    return hidden(vertex);
  }
  let t = particles.camera.w;
  let turn = t * (0.8 + 1.2 * p.look.y) + TAU * p.look.x;
  let r = 0.3 + 0.4 * p.look.z + 0.06 * sin(3.1 * t + 20.0 * p.look.w);
  let bob = 0.12 * sin(1.7 * turn + 9.0 * p.look.w) + 0.1 * sin(2.3 * t + 30.0 * p.look.x);
  let world = a.xyz + vec3f(cos(turn) * r, bob, sin(turn) * r);
  let colour = vec3f(1.0, 0.82, 0.5) * 0.85;
  let fade = a.w * (0.6 + 0.4 * sin(9.0 * t + 40.0 * p.look.y));
  return place(world, mix(0.2, 0.34, p.look.x), vertex, colour, p.look.z,
               fade * particles.opacity.w);
}

// A round, soft-edged dot that fades out where it nears the scene behind it.
@fragment
fn fs_particle(in: Sprite) -> Shaded {
  let soft = 1.0 - smoothstep(0.1, 0.5, length(in.corner - 0.5));
  let near = particles.depth.x;
  let far = particles.depth.y;
  // The scene's view depth, near far / (depth (far − near) + near), divided through by far
  // so that an infinite far plane gives near / depth.
  let depth = scene_depth(vec2i(in.clip.xy));
  let behind = near / (depth * (1.0 - near / far) + near / far);
  let edge = clamp((behind - in.distance) / particles.depth.z, 0.0, 1.0);
  let alpha = soft * edge * in.colour.a;
  return Shaded(vec4f(in.colour.rgb, alpha),
                vec4f(0.0, 0.0, saturate(alpha) * PARTICLE_REACTIVE, 0.0));
}
