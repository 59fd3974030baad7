// The dialogue portrait: one skinned speaker drawn with a fixed orthographic camera and fixed
// studio lighting (a warm key, a cool fill and a hemisphere ambient) into its own four-sample
// target, tone mapped with ACES. Conventional depth (near 0, far 1), unlike the scene.

struct Stage {
  view_proj: mat4x4f,
  eye: vec4f,  // eye x, y, z, 1
}

@group(0) @binding(0) var<uniform> stage: Stage;
// Three rows (model x inverse bind) per joint.
@group(0) @binding(1) var<storage, read> palette: array<vec4f>;

struct VertexIn {
  @location(0) position: vec3f,
  @location(1) normal: vec2f,   // octahedral
  @location(2) joints: vec4u,
  @location(3) weights: vec4f,
  @location(4) albedo: vec4f,   // linear RGB, alpha
  @location(5) surface: vec4f,  // roughness, metallic, alpha cutoff, unlit 0 or 1
  @location(6) emissive: vec4f,
}

struct VertexOut {
  @builtin(position) clip: vec4f,
  @location(0) world: vec3f,
  @location(1) normal: vec3f,
  @location(2) albedo: vec4f,
  @location(3) surface: vec4f,
  @location(4) emissive: vec3f,
}

struct Skin {
  r0: vec4f,
  r1: vec4f,
  r2: vec4f,
}

const PI = 3.14159265358979;

fn influence(skin: Skin, joint: u32, weight: f32) -> Skin {
  if (weight <= 0.0) {
    return skin;
  }
  let base = joint * 3u;
  return Skin(skin.r0 + weight * palette[base], skin.r1 + weight * palette[base + 1u],
              skin.r2 + weight * palette[base + 2u]);
}

fn sign_or_plus(x: f32) -> f32 {
  return select(-1.0, 1.0, x >= 0.0);
}

fn octahedral(e: vec2f) -> vec3f {
  var n = vec3f(e.x, e.y, 1.0 - abs(e.x) - abs(e.y));
  let t = max(-n.z, 0.0);
  n.x -= sign_or_plus(n.x) * t;
  n.y -= sign_or_plus(n.y) * t;
  return normalize(n);
}

@vertex
fn vs_main(v: VertexIn) -> VertexOut {
  var skin = Skin(vec4f(0.0), vec4f(0.0), vec4f(0.0));
  skin = influence(skin, v.joints.x, v.weights.x);
  skin = influence(skin, v.joints.y, v.weights.y);
  skin = influence(skin, v.joints.z, v.weights.z);
  skin = influence(skin, v.joints.w, v.weights.w);
  let p = vec4f(v.position, 1.0);
  let world = vec3f(dot(skin.r0, p), dot(skin.r1, p), dot(skin.r2, p));
  let n = octahedral(v.normal);
  var out: VertexOut;
  out.clip = stage.view_proj * vec4f(world, 1.0);
  out.world = world;
  out.normal = vec3f(dot(skin.r0.xyz, n), dot(skin.r1.xyz, n), dot(skin.r2.xyz, n));
  out.albedo = v.albedo;
  out.surface = v.surface;
  out.emissive = v.emissive.rgb;
  return out;
}

// 0-255 sRGB components to linear.
fn srgb(c: vec3f) -> vec3f {
  let x = c / 255.0;
  return select(pow((x + 0.055) / 1.055, vec3f(2.4)), x / 12.92, x <= vec3f(0.04045));
}

// The ACES fitted curve: into the reference space, the RRT and ODT fit, back out.
fn aces(colour: vec3f) -> vec3f {
  let c = colour * (1.05 / 0.6);
  let x = vec3f(dot(vec3f(0.59719, 0.35458, 0.04823), c),
                dot(vec3f(0.07600, 0.90834, 0.01566), c),
                dot(vec3f(0.02840, 0.13383, 0.83777), c));
  let a = x * (x + 0.0245786) - 0.000090537;
  let b = x * (0.983729 * x + 0.4329510) + 0.238081;
  let y = a / b;
  return saturate(vec3f(dot(vec3f(1.60475, -0.53108, -0.07367), y),
                        dot(vec3f(-0.10208, 1.10813, -0.00605), y),
                        dot(vec3f(-0.00327, -0.07276, 1.07602), y)));
}

struct Surface {
  n: vec3f,
  v: vec3f,
  diffuse: vec3f,
  f0: vec3f,
  alpha: f32,
}

// One directional light: Lambert diffuse plus GGX specular with Schlick Fresnel and the
// height-correlated Smith visibility.
fn directional(s: Surface, l: vec3f, colour: vec3f) -> vec3f {
  let h = normalize(s.v + l);
  let nl = saturate(dot(s.n, l));
  let nv = saturate(dot(s.n, s.v));
  let nh = saturate(dot(s.n, h));
  let vh = saturate(dot(s.v, h));
  let a2 = s.alpha * s.alpha;
  let fresnel = s.f0 + (1.0 - s.f0) * pow(1.0 - vh, 5.0);
  let gv = nl * sqrt(a2 + (1.0 - a2) * nv * nv);
  let gl = nv * sqrt(a2 + (1.0 - a2) * nl * nl);
  let visibility = 0.5 / max(gv + gl, 1e-6);
  let d = nh * nh * (a2 - 1.0) + 1.0;
  let distribution = a2 / (PI * d * d);
  return colour * nl * (s.diffuse + fresnel * visibility * distribution);
}

@fragment
fn fs_main(in: VertexOut, @builtin(front_facing) front: bool) -> @location(0) vec4f {
  if (in.surface.z > 0.0 && in.albedo.a < in.surface.z) {
    discard;
  }
  if (in.surface.w > 0.5) {
    return vec4f(aces(in.albedo.rgb), 1.0);
  }
  var n = normalize(in.normal);
  if (!front) {
    n = -n;
  }
  let metallic = saturate(in.surface.y);
  let roughness = clamp(in.surface.x, 0.0525, 1.0);
  var s: Surface;
  s.n = n;
  s.v = normalize(stage.eye.xyz - in.world);
  s.diffuse = in.albedo.rgb * (1.0 - metallic) / PI;
  s.f0 = mix(vec3f(0.04), in.albedo.rgb, metallic);
  s.alpha = roughness * roughness;

  var lit = directional(s, normalize(vec3f(-3.0, 5.0, 4.0)), srgb(vec3f(255.0, 240.0, 217.0)) * 2.4);
  lit += directional(s, normalize(vec3f(3.0, 2.0, -2.0)), srgb(vec3f(180.0, 205.0, 221.0)) * 1.1);
  let hemisphere = mix(srgb(vec3f(185.0, 170.0, 145.0)), srgb(vec3f(255.0, 243.0, 223.0)),
                       0.5 * n.y + 0.5) * 2.15;
  lit += (hemisphere + srgb(vec3f(234.0, 220.0, 198.0)) * 0.32) * s.diffuse;
  lit += in.emissive;
  return vec4f(aces(lit), 1.0);
}
