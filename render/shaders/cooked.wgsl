// The cooked meshes: every class of the scene's batches, its depth prepass and the sun-shadow
// casters. Vertices are pulled from the scene's stores by the draw's instance index and the
// vertex index (which already counts from the mesh's base vertex); nothing is bound as a
// vertex buffer. Composed after the texture table and the records, before light_field,
// lights and terrain, which read `frame`, `origins` and the helpers here.
//
// Choices of this shader, where the scene leaves them open:
// - the lit model is Lambert plus the `specular_ggx` term of the lights file, for the sun and
//   the point lights alike; the hemisphere, the tile light and the point lights make the share
//   that ambient occlusion may darken;
// - dithering is a 4 × 4 ordered (Bayer) pattern;
// - the canopy fade thins canopy surfaces that stand between the eye and the aim point, fully
//   within CANOPY_CLEAR metres of that line and not at all past CANOPY_REACH;
// - the void fill is the fog colour, so that a hole into nothing reads as distance;
// - a character's fade pipeline draws it with alpha 1 − fade.

// ---- Scene group 0 ----

// Material flags (`Material.flags`).
const MATERIAL_DOUBLE_SIDED: u32 = 1u;
const MATERIAL_UNLIT: u32 = 2u;
const MATERIAL_GLOW: u32 = 4u;              // emissive × the hour's (or the night's) glow
const MATERIAL_REFERENCE_COLOUR: u32 = 16u; // a direct tint is divided by reference_colour
const MATERIAL_MAP_MEAN: u32 = 32u;         // under a tint the texel is divided by map_mean
const MATERIAL_TERRAIN: u32 = 128u;
const MATERIAL_FLAT: u32 = 0x80000000u;     // face normals from screen-space derivatives

// `Material.sampler_bits`: the wrap of u in bits 0-3, of v in bits 4-7; nearest filtering.
const WRAP_CLAMP: u32 = 1u;
const WRAP_MIRROR: u32 = 2u;
const SAMPLE_NEAREST: u32 = 256u;

// The scene frame uniform; matches `Frame` in render/records.hpp.
struct Frame {
  view_proj: mat4x4f,     // this frame's jittered view-projection
  eye: vec4f,
  forward: vec4f,         // unit, eye toward the focus
  sun_direction: vec4f,   // toward the key light; w the glow materials' multiple
  sun: vec4f,
  sky: vec4f,             // hemisphere, above
  ground: vec4f,          // hemisphere, below
  fog_colour: vec4f,
  fog: vec4f,             // near, far (view depth), 1 with fog, 1 with edge fog
  wind: vec4f,            // clock, 1 with wind, the wind tile of the scene origin
  canopy: vec4f,          // the fade's aim point, 1 with the fade
  edge: vec4f,            // focus x and z, edge fog near and far across the ground
  previous: mat4x4f,      // last frame's jitter-free view-projection in this frame's origin
  jitter: vec4f,          // clip-space jitter, 2 / width, 2 / height
  motion: vec4f,          // last frame's wind clock, 1 where the frame writes motion
}

// One material; matches `GpuMaterial`.
struct Material {
  base_colour: vec4f,       // linear
  reference_colour: vec3f,
  map_mean: f32,
  emissive: vec3f,
  alpha_cutoff: f32,
  flags: u32,
  alpha_mode: u32,
  base_texture: u32,
  sampler_bits: u32,
  metallic: f32,
  roughness: f32,
  terrain_set: u32,
  tint_key: u32,            // one plus its entry in a palette; 0 for none
}

// Five sRGB RGBA8 tints, alpha 0 where unset; matches `GpuPalette`.
struct Palette {
  tints: array<u32, 5>,
  reserved: array<u32, 3>,
}

@group(0) @binding(0) var<uniform> frame: Frame;
@group(0) @binding(1) var<storage, read> positions: array<f32>;    // three a vertex
@group(0) @binding(2) var<storage, read> normals: array<u32>;      // octahedral, two snorm16
@group(0) @binding(3) var<storage, read> uvs: array<u32>;          // two unorm16 or f16, or a material
@group(0) @binding(4) var<storage, read> colours: array<u32>;      // two a vertex: four unorm16
@group(0) @binding(5) var<storage, read> meshes: array<Mesh>;
@group(0) @binding(6) var<storage, read> instances: array<Instance>;
@group(0) @binding(7) var<storage, read> draws: array<Draw>;
@group(0) @binding(8) var<storage, read> materials: array<Material>;
@group(0) @binding(9) var<storage, read> weights: array<u32>;      // three a vertex: 12 unorm8
@group(0) @binding(10) var<storage, read> palettes: array<Palette>;
@group(0) @binding(11) var<storage, read> terrain_sets: array<TerrainSet>;
@group(0) @binding(12) var<storage, read> origins: array<vec4f>;
@group(0) @binding(13) var<storage, read> motions: array<vec4f>;   // three rows a slot

// ---- Sun shadows, group 2 ----

// Matches `ShadowUniform`.
struct Shadows {
  matrices: array<mat4x4f, 4>,  // scene frame to each cascade's clip space
  splits: vec4f,                // view depth ending each cascade; -1 past the count
  texels: vec4f,                // metres across one texel of each cascade
  settings: vec4f,              // PCF spacing in texels, mode, fade start, 1 / map size
}

@group(2) @binding(0) var<uniform> shadows: Shadows;
@group(2) @binding(1) var shadow_map: texture_depth_2d_array;
@group(2) @binding(2) var shadow_sampler: sampler_comparison;

const NORMAL_OFFSET: f32 = 1.5;  // texels along the normal the lookup moves off the surface
const SUN_OFFSET: f32 = 1.0;     // texels toward the sun
const SHADOWS_CASCADES: f32 = 1.0;
const SHADOWS_OFF: f32 = 2.0;

// ---- Shading constants ----

const COOKED_PI: f32 = 3.14159265358979;
const LUMA: vec3f = vec3f(0.2126, 0.7152, 0.0722);
const MIN_ROUGHNESS: f32 = 0.045;       // GGX's highlight turns to a point below this
const DIELECTRIC_F0: f32 = 0.04;
const TINT_REFERENCE_FLOOR: f32 = 1e-4;
const CANOPY_FIRST_KEY: u32 = 1u;       // leaf, pod and wood: the keys a canopy fade thins
const CANOPY_LAST_KEY: u32 = 3u;
const CANOPY_CLEAR: f32 = 1.5;          // metres from the eye-to-aim line: fully faded
const CANOPY_REACH: f32 = 4.0;          // metres from that line: not faded
const BLEND_REACTIVE: f32 = 0.5;        // share of a blended surface's alpha in the reactive mask
const WIND_BEND: f32 = 0.015;           // lean per unit of sway per metre of height, squared
const WIND_RATE: f32 = 1.3;             // radians a second of the wind's sway
const RIPPLE_RATE: f32 = 3.7;

// ---- Pulling vertices ----

// The vertex of one draw as the scene frame sees it.
struct Pulled {
  local: vec3f,      // model space, after the wind
  world: vec3f,      // scene frame
  previous: vec3f,   // where it was last frame, in this frame's scene frame
  normal: vec3f,     // scene frame, unit
  uv: vec2f,
  colour: vec4f,
  material: u32,     // index into `materials`
  flags: u32,        // the instance's flags
  tint: u32,         // the instance's tint word
  vertex: u32,       // the vertex's index in the unshifted streams
}

// A unit vector from two snorm16 on the octahedron.
fn octahedral_normal(word: u32) -> vec3f {
  let e = unpack2x16snorm(word);
  var n = vec3f(e, 1.0 - abs(e.x) - abs(e.y));
  let t = max(-n.z, 0.0);
  n.x = n.x + select(t, -t, n.x >= 0.0);
  n.y = n.y + select(t, -t, n.y >= 0.0);
  return normalize(n);
}

fn position_at(vertex: u32) -> vec3f {
  let at = vertex * 3u;
  return vec3f(positions[at], positions[at + 1u], positions[at + 2u]);
}

fn affine(r0: vec4f, r1: vec4f, r2: vec4f, p: vec3f) -> vec3f {
  let q = vec4f(p, 1.0);
  return vec3f(dot(r0, q), dot(r1, q), dot(r2, q));
}

// The wind's lean of a model point at `clock`: grows with the square of its height, in phase
// across a tree and out of phase between trees; a rippling instance sways faster and its
// points out of step.
fn wind_offset(local: vec3f, instance: Instance, clock: f32) -> vec3f {
  if (instance.sway <= 0.0 || frame.wind.y < 0.5) {
    return vec3f(0.0);
  }
  let anchor = vec2f(instance.rows[0].w, instance.rows[2].w) + frame.wind.zw;
  var phase = dot(anchor, vec2f(0.37, 0.23));
  var rate = WIND_RATE;
  if ((instance.flags & INSTANCE_RIPPLE) != 0u) {
    rate = RIPPLE_RATE;
    phase += dot(local, vec3f(1.7, 0.9, 1.3));
  }
  let height = max(local.y, 0.0);
  let lean = instance.sway * WIND_BEND * height * height;
  return vec3f(sin(clock * rate + phase), 0.0, cos(clock * rate * 0.83 + phase * 1.3)) * lean;
}

// The vertex `vertex` (base vertex included) of the draw at instance index `slot`.
fn pull(vertex: u32, slot: u32) -> Pulled {
  let draw = draws[slot];
  let instance = instances[draw.instance];
  let mesh = meshes[instance.mesh];
  var out: Pulled;
  out.flags = instance.flags;
  out.tint = instance.tint;
  out.vertex = vertex;

  // A doubled run holds this frame's positions in the half SECOND_HALF names and last
  // frame's in the other; a still run's other half is stale, so it reads its own.
  var here = vertex;
  var before = vertex;
  if ((mesh.flags & MESH_PREVIOUS) != 0u) {
    let second = (instance.flags & INSTANCE_SECOND_HALF) != 0u;
    here = select(vertex, vertex + mesh.vertex_count, second);
    before = select(vertex + mesh.vertex_count, vertex, second);
    if ((instance.flags & INSTANCE_STILL) != 0u) {
      before = here;
    }
  }
  let p = position_at(here);
  let p_before = position_at(before);

  if ((mesh.flags & MESH_MATERIALS) != 0u) {
    out.material = mesh.material_base + uvs[vertex];
    out.uv = vec2f(0.0);
  } else {
    out.material = draw.material;
    out.uv = vec2f(0.0);
    if ((mesh.flags & MESH_UVS) != 0u) {
      if ((mesh.flags & MESH_UV_F16) != 0u) {
        out.uv = unpack2x16float(uvs[vertex]);
      } else {
        out.uv = unpack2x16unorm(uvs[vertex]);
      }
    }
  }
  out.colour = vec4f(1.0);
  if ((mesh.flags & MESH_COLOURS) != 0u) {
    out.colour = vec4f(unpack2x16unorm(colours[vertex * 2u]),
                       unpack2x16unorm(colours[vertex * 2u + 1u]));
  }

  let r0 = instance.rows[0];
  let r1 = instance.rows[1];
  let r2 = instance.rows[2];
  let offset = origins[instance.origin].xyz;
  out.local = p + wind_offset(p, instance, frame.wind.x);
  out.world = affine(r0, r1, r2, out.local) + offset;

  var b0 = r0;
  var b1 = r1;
  var b2 = r2;
  if (instance.motion != 0u) {
    let at = (instance.motion - 1u) * 3u;
    b0 = motions[at];
    b1 = motions[at + 1u];
    b2 = motions[at + 2u];
  }
  let local_before = p_before + wind_offset(p_before, instance, frame.motion.x);
  out.previous = affine(b0, b1, b2, local_before) + offset;

  // The inverse transpose of the rows' linear part, as its cofactors: right under scaling
  // that is not uniform; the determinant's sign keeps a mirrored instance's normals outward.
  let a = r0.xyz;
  let b = r1.xyz;
  let c = r2.xyz;
  let n = octahedral_normal(normals[vertex]);
  let side = select(-1.0, 1.0, dot(a, cross(b, c)) >= 0.0);
  let turned = vec3f(dot(cross(b, c), n), dot(cross(c, a), n), dot(cross(a, b), n)) * side;
  out.normal = turned * inverseSqrt(max(dot(turned, turned), 1e-20));
  return out;
}

// ---- Lit surfaces ----

struct Surface {
  @invariant @builtin(position) position: vec4f,
  @location(0) world: vec3f,
  @location(1) normal: vec3f,
  @location(2) uv: vec2f,
  @location(3) colour: vec4f,
  @location(4) previous: vec4f,                       // last frame's clip position
  @location(5) @interpolate(flat) ids: vec3u,         // material, instance flags, tint
}

struct Shaded {
  @location(0) colour: vec4f,
  @location(1) motion: vec4f,  // back to last frame in uv, reactive, 1 + the ambient share
}

fn surface_of(v: Pulled) -> Surface {
  var out: Surface;
  out.position = frame.view_proj * vec4f(v.world, 1.0);
  out.world = v.world;
  out.normal = v.normal;
  out.uv = v.uv;
  out.colour = v.colour;
  out.previous = frame.previous * vec4f(v.previous, 1.0);
  out.ids = vec3u(v.material, v.flags, v.tint);
  return out;
}

@vertex
fn vs_main(@builtin(vertex_index) vertex: u32, @builtin(instance_index) slot: u32) -> Surface {
  return surface_of(pull(vertex, slot));
}

// Screen-space derivatives, taken at the top of each fragment entry point, where control
// flow is still uniform.
struct Slopes {
  uv_x: vec2f,
  uv_y: vec2f,
  world_x: vec3f,
  world_y: vec3f,
}

fn slopes(uv: vec2f, world: vec3f) -> Slopes {
  return Slopes(dpdx(uv), dpdy(uv), dpdx(world), dpdy(world));
}

fn srgb_to_linear(c: vec3f) -> vec3f {
  let low = c / 12.92;
  let high = pow((c + 0.055) / 1.055, vec3f(2.4));
  return select(high, low, c <= vec3f(0.04045));
}

// One coordinate wrapped by its mode. Repeat is the samplers' own; a clamped or mirrored
// coordinate stays half a texel inside the edges, where the repeating sampler would blend in
// the opposite edge's texels (mirroring hardware samples the edge texel there too).
fn wrap(t: f32, mode: u32, half_texel: f32) -> f32 {
  if (mode == WRAP_CLAMP) {
    return clamp(t, half_texel, 1.0 - half_texel);
  }
  if (mode == WRAP_MIRROR) {
    return clamp(1.0 - abs(fract(t * 0.5) * 2.0 - 1.0), half_texel, 1.0 - half_texel);
  }
  return t;
}

// The material's base texture at `uv`, white without one.
fn base_texel(m: Material, uv: vec2f, s: Slopes) -> vec4f {
  let bits = m.sampler_bits;
  let half_texel = 0.5 / base_size(m.base_texture);
  let at = vec2f(wrap(uv.x, bits & 15u, half_texel.x), wrap(uv.y, (bits >> 4u) & 15u, half_texel.y));
  return sample_base(m.base_texture, at, s.uv_x, s.uv_y, (bits & SAMPLE_NEAREST) != 0u);
}

// The instance's tint of a material, linear, or none (alpha 0): a direct colour, or the
// material's key in the instance's palette; a character's colour table runs on across
// palettes, five entries each. A palette entry of alpha 0 leaves the material untinted.
fn tint_of(m: Material, flags: u32, tint: u32) -> vec4f {
  if ((flags & INSTANCE_TINTED) != 0u) {
    var colour = srgb_to_linear(unpack4x8unorm(tint).rgb);
    if ((m.flags & MATERIAL_REFERENCE_COLOUR) != 0u) {
      colour = colour / max(m.reference_colour, vec3f(TINT_REFERENCE_FLOOR));
    }
    return vec4f(colour, 1.0);
  }
  if (m.tint_key == 0u) {
    return vec4f(0.0);
  }
  let key = m.tint_key - 1u;
  var word = 0u;
  if ((flags & INSTANCE_CHARACTER) != 0u) {
    word = palettes[tint + key / 5u].tints[key % 5u];
  } else if ((flags & INSTANCE_PALETTE) != 0u && key < 5u) {
    word = palettes[tint].tints[key];
  } else {
    return vec4f(0.0);
  }
  let entry = unpack4x8unorm(word);
  if (entry.a <= 0.0) {
    return vec4f(0.0);
  }
  return vec4f(srgb_to_linear(entry.rgb), 1.0);
}

// A material's colour at a fragment before light: base × vertex colour × texel, with the
// instance's tint multiplied in and, under a tint, the texture's mean divided out of the
// texel (the tint then sets the colour and the texture only its detail).
fn albedo_of(m: Material, colour: vec4f, texel: vec4f, flags: u32, tint: u32) -> vec4f {
  var rgb = m.base_colour.rgb * colour.rgb * texel.rgb;
  let t = tint_of(m, flags, tint);
  if (t.a > 0.0) {
    rgb = rgb * t.rgb;
    if ((m.flags & MATERIAL_MAP_MEAN) != 0u && m.map_mean > 0.0) {
      rgb = rgb / m.map_mean;
    }
  }
  return vec4f(rgb, m.base_colour.a * colour.a * texel.a);
}

fn is_unlit(m: Material, flags: u32) -> bool {
  return (m.flags & MATERIAL_UNLIT) != 0u || (flags & INSTANCE_UNLIT) != 0u;
}

// The shading normal: interpolated, or the face's for flat materials; turned toward the eye
// on a back face (only double-sided pipelines draw those).
fn shading_normal(normal: vec3f, flat_shaded: bool, s: Slopes, front: bool) -> vec3f {
  var n = normal * inverseSqrt(max(dot(normal, normal), 1e-20));
  if (flat_shaded) {
    let face = cross(s.world_y, s.world_x);
    n = face * inverseSqrt(max(dot(face, face), 1e-20));
    // The face normal already faces the eye on either side.
    return n;
  }
  return select(-n, n, front);
}

fn view_depth(world: vec3f) -> f32 {
  return dot(world - frame.eye.xyz, frame.forward.xyz);
}

// The cascade a receiver at view depth `depth` reads: the first whose split it does not
// pass; 4 for none.
fn cascade_of(depth: f32) -> u32 {
  for (var c = 0u; c < 4u; c++) {
    if (depth <= shadows.splits[c]) {
      return c;
    }
  }
  return 4u;
}

// The share of sunlight reaching a surface (0 shadowed to 1 lit): nine filtered comparisons
// in its cascade, faded out over the last tenth of the cascades' reach.
fn sunlight(world: vec3f, n: vec3f, depth: f32) -> f32 {
  if (shadows.settings.y >= SHADOWS_OFF) {
    return 1.0;
  }
  let c = cascade_of(depth);
  if (c >= 4u) {
    return 1.0;
  }
  let texel = shadows.texels[c];
  let p = world + (n * NORMAL_OFFSET + frame.sun_direction.xyz * SUN_OFFSET) * texel;
  let clip = shadows.matrices[c] * vec4f(p, 1.0);
  let uv = clip.xy * vec2f(0.5, -0.5) + 0.5;
  let spacing = shadows.settings.x * shadows.settings.w;
  var lit = 0.0;
  for (var y = -1; y <= 1; y++) {
    for (var x = -1; x <= 1; x++) {
      lit += textureSampleCompareLevel(shadow_map, shadow_sampler,
                                       uv + vec2f(f32(x), f32(y)) * spacing, c, clip.z);
    }
  }
  lit = lit / 9.0;
  let s = shadows.splits;
  let reach = max(max(s.x, s.y), max(s.z, s.w));
  let start = shadows.settings.z;
  // Splits that all lie at or below the fade start leave no fade range.
  var fade = 0.0;
  if (reach > start) {
    fade = saturate((depth - start) / (reach - start));
  }
  return mix(lit, 1.0, fade);
}

// The colour of each cascade's region in the "cascades" shadow mode; white past the last.
fn cascade_tint(depth: f32) -> vec3f {
  switch (cascade_of(depth)) {
    case 0u: { return vec3f(1.0, 0.25, 0.25); }
    case 1u: { return vec3f(0.25, 1.0, 0.25); }
    case 2u: { return vec3f(0.3, 0.45, 1.0); }
    case 3u: { return vec3f(1.0, 0.9, 0.2); }
    default: { return vec3f(1.0); }
  }
}

// How far fog covers a point: by view depth, and with the edge fog by its distance across
// the ground from the focus, whichever is more.
fn fog_of(world: vec3f) -> f32 {
  var f = smoothstep(frame.fog.x, frame.fog.y, view_depth(world)) * frame.fog.z;
  if (frame.fog.w > 0.5) {
    f = max(f, smoothstep(frame.edge.z, frame.edge.w, distance(world.xz, frame.edge.xy)));
  }
  return f;
}

// Where this fragment was last frame, as the offset back to it in uv.
fn motion_back(position: vec4f, previous: vec4f) -> vec2f {
  let ndc = vec2f(position.x * frame.jitter.z - 1.0, 1.0 - position.y * frame.jitter.w) -
            frame.jitter.xy;
  return (ndc - previous.xy / max(previous.w, 1e-4)) * vec2f(0.5, -0.5);
}

// A lit or unlit surface's colour after fog, and the share of it that ambient occlusion may
// darken.
struct Lit {
  colour: vec3f,
  ambient_share: f32,
}

// What a surface gives off toward the eye. Light arrives as irradiance: the hemisphere, the
// tile light (× π) and the sun's colour; the point lights add their own. Emissive glows with
// the hour, or with the night indoors.
fn light(world: vec3f, n: vec3f, albedo: vec3f, metallic: f32, roughness: f32,
         emissive: vec3f) -> Lit {
  let v = normalize(frame.eye.xyz - world);
  let l = frame.sun_direction.xyz;
  let depth = view_depth(world);
  let diffuse = albedo * (1.0 - metallic) / COOKED_PI;
  let f0 = mix(vec3f(DIELECTRIC_F0), albedo, metallic);
  let rough = clamp(roughness, MIN_ROUGHNESS, 1.0);
  let hemisphere = mix(frame.ground.rgb, frame.sky.rgb, n.y * 0.5 + 0.5);
  let ambient = diffuse * (hemisphere + tile_light_irradiance(world, n)) +
                point_light_at(world, n, v, diffuse, f0, rough);
  let n_dot_l = saturate(dot(n, l));
  var direct = vec3f(0.0);
  if (n_dot_l > 0.0) {
    direct = frame.sun.rgb * (sunlight(world, n, depth) * n_dot_l) *
             (diffuse + specular_ggx(n, v, l, f0, rough));
  }
  var colour = ambient + direct + emissive;
  if (abs(shadows.settings.y - SHADOWS_CASCADES) < 0.5) {
    colour = colour * cascade_tint(depth);
  }
  let total = dot(colour, LUMA);
  let share = select(0.0, saturate(dot(ambient, LUMA) / total), total > 1e-6);
  return Lit(colour, share);
}

fn glow_of(m: Material, flags: u32) -> vec3f {
  if ((m.flags & MATERIAL_GLOW) == 0u) {
    return m.emissive;
  }
  let multiple = select(frame.sun_direction.w, lights.glow.x, (flags & INSTANCE_INDOORS) != 0u);
  return m.emissive * multiple;
}

// A surface's lit (or, for unlit material or instance, plain) colour with fog over it.
fn shade(world: vec3f, n: vec3f, albedo: vec3f, m: Material, roughness: f32,
         flags: u32) -> Lit {
  var lit = Lit(albedo, 0.0);
  if (!is_unlit(m, flags)) {
    lit = light(world, n, albedo, m.metallic, roughness, glow_of(m, flags));
  }
  let f = fog_of(world);
  return Lit(mix(lit.colour, frame.fog_colour.rgb, f), lit.ambient_share * (1.0 - f));
}

fn shaded(in: Surface, lit: Lit, alpha: f32, reactive: f32) -> Shaded {
  return Shaded(vec4f(lit.colour, alpha),
                vec4f(motion_back(in.position, in.previous), reactive, 1.0 + lit.ambient_share));
}

// Everything an opaque-like class shades with, after its coverage test.
fn lit_surface(in: Surface, s: Slopes, front: bool) -> Shaded {
  let m = materials[in.ids.x];
  let albedo = albedo_of(m, in.colour, base_texel(m, in.uv, s), in.ids.y, in.ids.z);
  let n = shading_normal(in.normal, (m.flags & MATERIAL_FLAT) != 0u, s, front);
  return shaded(in, shade(in.world, n, albedo.rgb, m, m.roughness, in.ids.y), 1.0, 0.0);
}

// ---- Coverage: cutouts, dithering, fades ----

// The 4 × 4 ordered dither's threshold at a pixel, in (0, 1).
fn dither_threshold(position: vec4f) -> f32 {
  var bayer = array<f32, 16>(0.0, 8.0, 2.0, 10.0, 12.0, 4.0, 14.0, 6.0, 3.0, 11.0, 1.0, 9.0,
                             15.0, 7.0, 13.0, 5.0);
  let p = vec2u(position.xy) % vec2u(4u);
  return (bayer[p.y * 4u + p.x] + 0.5) / 16.0;
}

// How far a fading instance is gone, 0 to 1.
fn fade_of(flags: u32) -> f32 {
  return f32(flags >> INSTANCE_FADE_SHIFT) / 255.0;
}

// How far the canopy fade thins a surface: canopy materials of non-character instances that
// lie between the eye and the aim point, near the line joining them.
fn canopy_fade(world: vec3f, m: Material, flags: u32) -> f32 {
  if (frame.canopy.w < 0.5 || (flags & INSTANCE_CHARACTER) != 0u ||
      m.tint_key < CANOPY_FIRST_KEY || m.tint_key > CANOPY_LAST_KEY) {
    return 0.0;
  }
  let eye = frame.eye.xyz;
  let line = frame.canopy.xyz - eye;
  let t = dot(world - eye, line) / max(dot(line, line), 1e-6);
  if (t <= 0.0 || t >= 1.0) {
    return 0.0;
  }
  let off = distance(world, eye + line * t);
  return 1.0 - smoothstep(CANOPY_CLEAR, CANOPY_REACH, off);
}

// Whether a dithering surface covers this pixel: what is left of it after its own fade and
// the canopy fade, against the pixel's threshold.
fn dithered_away(in: Surface) -> bool {
  let m = materials[in.ids.x];
  let left = (1.0 - fade_of(in.ids.y)) * (1.0 - canopy_fade(in.world, m, in.ids.y));
  return left <= dither_threshold(in.position);
}

// A cutout's alpha: the material's, the vertex's and the texel's.
fn cutout_alpha(in: Surface, s: Slopes) -> f32 {
  let m = materials[in.ids.x];
  return m.base_colour.a * in.colour.a * base_texel(m, in.uv, s).a;
}

// ---- Class entry points ----

@fragment
fn fs_opaque(in: Surface, @builtin(front_facing) front: bool) -> Shaded {
  let s = slopes(in.uv, in.world);
  return lit_surface(in, s, front);
}

@fragment
fn fs_opaque_dithered(in: Surface, @builtin(front_facing) front: bool) -> Shaded {
  let s = slopes(in.uv, in.world);
  if (dithered_away(in)) {
    discard;
  }
  return lit_surface(in, s, front);
}

@fragment
fn fs_cutout(in: Surface, @builtin(front_facing) front: bool) -> Shaded {
  let s = slopes(in.uv, in.world);
  if (cutout_alpha(in, s) < materials[in.ids.x].alpha_cutoff) {
    discard;
  }
  return lit_surface(in, s, front);
}

@fragment
fn fs_unlit(in: Surface) -> Shaded {
  let s = slopes(in.uv, in.world);
  let m = materials[in.ids.x];
  let albedo = albedo_of(m, in.colour, base_texel(m, in.uv, s), in.ids.y, in.ids.z);
  let f = fog_of(in.world);
  return shaded(in, Lit(mix(albedo.rgb, frame.fog_colour.rgb, f), 0.0), 1.0, 0.0);
}

@fragment
fn fs_blend(in: Surface, @builtin(front_facing) front: bool) -> Shaded {
  let s = slopes(in.uv, in.world);
  let m = materials[in.ids.x];
  let albedo = albedo_of(m, in.colour, base_texel(m, in.uv, s), in.ids.y, in.ids.z);
  let n = shading_normal(in.normal, (m.flags & MATERIAL_FLAT) != 0u, s, front);
  let lit = shade(in.world, n, albedo.rgb, m, m.roughness, in.ids.y);
  return shaded(in, lit, albedo.a, albedo.a * BLEND_REACTIVE);
}

// A character's cutout materials while it fades: cut out as usual, then blended over the
// scene with what is left of it.
@fragment
fn fs_character_fade(in: Surface, @builtin(front_facing) front: bool) -> @location(0) vec4f {
  let s = slopes(in.uv, in.world);
  if (cutout_alpha(in, s) < materials[in.ids.x].alpha_cutoff) {
    discard;
  }
  let out = lit_surface(in, s, front);
  return vec4f(out.colour.rgb, 1.0 - fade_of(in.ids.y));
}

// ---- Depth prepass ----

@fragment
fn fs_depth_dithered(in: Surface) {
  if (dithered_away(in)) {
    discard;
  }
}

@fragment
fn fs_depth_cutout(in: Surface) {
  let s = slopes(in.uv, in.world);
  if (cutout_alpha(in, s) < materials[in.ids.x].alpha_cutoff) {
    discard;
  }
}

// ---- Void fill ----

@vertex
fn vs_void(@builtin(vertex_index) vertex: u32, @builtin(instance_index) slot: u32)
    -> @builtin(position) vec4f {
  return frame.view_proj * vec4f(pull(vertex, slot).world, 1.0);
}

@fragment
fn fs_void() -> @location(0) vec4f {
  return vec4f(frame.fog_colour.rgb, 1.0);
}

// ---- Sun-shadow casters ----

struct Caster {
  @builtin(position) position: vec4f,
  @location(0) uv: vec2f,
  @location(1) alpha: f32,                      // the vertex colour's alpha
  @location(2) @interpolate(flat) ids: vec2u,   // material, instance flags
}

// The vertex through the cascade's matrix (this pass's `frame.view_proj`). A character faded
// half way or more casts nothing: all its vertices land on one point outside the map.
@vertex
fn vs_shadow(@builtin(vertex_index) vertex: u32, @builtin(instance_index) slot: u32) -> Caster {
  let v = pull(vertex, slot);
  var out: Caster;
  out.position = frame.view_proj * vec4f(v.world, 1.0);
  if (fade_of(v.flags) >= 0.5) {
    out.position = vec4f(2.0, 2.0, 2.0, 1.0);
  }
  out.uv = v.uv;
  out.alpha = v.colour.a;
  out.ids = vec2u(v.material, v.flags);
  return out;
}

// Cutout and blended casters: no shadow where the surface is cut away, nor from unlit
// material or instance.
@fragment
fn fs_shadow_cutout(in: Caster) {
  let s = Slopes(dpdx(in.uv), dpdy(in.uv), vec3f(0.0), vec3f(0.0));
  let m = materials[in.ids.x];
  if (is_unlit(m, in.ids.y)) {
    discard;
  }
  if (m.base_colour.a * in.alpha * base_texel(m, in.uv, s).a < m.alpha_cutoff) {
    discard;
  }
}
