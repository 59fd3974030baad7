// The tone map: mixes in the bloom chain's top level, applies the exposure and the Khronos PBR
// Neutral curve, upscales with a five-tap sharpen when the render size differs from the
// window's, and grades in display space. The target is an sRGB view, which encodes on store.

struct Settings {
  frame: vec4f,      // exposure, sharpening (< 0: none), 1 / window width, 1 / window height
  bloom: vec4f,      // weight, 1 / level count
  curve: vec4f,      // saturation, contrast, lift, vignette
  shadow: vec4f,     // tint rgb, amount
  highlight: vec4f,  // tint rgb, amount
  haze: vec4f,       // colour rgb, strength
  sun: vec4f,        // screen position (uv, y up), aspect, w > 0 grades
}

@group(0) @binding(0) var hdr: texture_2d<f32>;
@group(0) @binding(1) var<uniform> settings: Settings;
@group(0) @binding(2) var bilinear: sampler;
@group(0) @binding(3) var bloom: texture_2d<f32>;

const LUMA = vec3f(0.2126, 0.7152, 0.0722);

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}

// Khronos PBR Neutral: colours stay as they are below the knee (less a small toe offset),
// brighter ones compress toward white.
fn neutral(colour: vec3f) -> vec3f {
  let start = 0.8 - 0.04;
  let desaturation = 0.15;
  let x = min(colour.r, min(colour.g, colour.b));
  let offset = select(0.04, x - 6.25 * x * x, x < 0.08);
  var c = colour - offset;
  let peak = max(c.r, max(c.g, c.b));
  if (peak < start) {
    return c;
  }
  let d = 1.0 - start;
  let new_peak = 1.0 - d * d / (peak + d - start);
  c = c * (new_peak / peak);
  let g = 1.0 - 1.0 / (desaturation * (peak - new_peak) + 1.0);
  return mix(c, vec3f(new_peak), g);
}

fn mapped(c: vec3f, glow: vec3f) -> vec3f {
  let mixed = c * (1.0 - settings.bloom.x) + glow;
  return neutral(max(mixed * settings.frame.x, vec3f(0.0)));
}

fn encode_srgb(linear: vec3f) -> vec3f {
  let c = clamp(linear, vec3f(0.0), vec3f(1.0));
  return select(1.055 * pow(c, vec3f(1.0 / 2.4)) - 0.055, 12.92 * c, c <= vec3f(0.0031308));
}

fn decode_srgb(encoded: vec3f) -> vec3f {
  let c = max(encoded, vec3f(0.0));
  return select(pow((c + 0.055) / 1.055, vec3f(2.4)), c / 12.92, c <= vec3f(0.04045));
}

// Tints `colour` toward `tint` by `amount`, keeping its brightness.
fn tinted(colour: vec3f, tint: vec3f, amount: f32) -> vec3f {
  return colour * mix(vec3f(1.0), tint / max(dot(tint, LUMA), 0.001), amount);
}

fn graded(encoded: vec3f, uv: vec2f) -> vec3f {
  var c = mix(vec3f(dot(encoded, LUMA)), encoded, settings.curve.x);
  c = (c - 0.5) * settings.curve.y + 0.5;
  let l = clamp(dot(c, LUMA), 0.0, 1.0);
  c = tinted(c, settings.shadow.rgb, settings.shadow.a * (1.0 - smoothstep(0.0, 0.5, l)));
  c = tinted(c, settings.highlight.rgb, settings.highlight.a * smoothstep(0.5, 1.0, l));
  c += settings.curve.z * settings.shadow.rgb * (1.0 - c);
  let aspect = vec2f(settings.sun.z, 1.0);
  let away = (uv - settings.sun.xy) * aspect;
  let h = settings.haze.a * exp(-1.6 * dot(away, away));
  c = 1.0 - (1.0 - c) * (1.0 - settings.haze.rgb * h);
  c *= 1.0 - settings.curve.w * smoothstep(0.35, 1.1, length((uv - 0.5) * aspect));
  return max(c, vec3f(0.0));
}

@fragment
fn fs_main(@builtin(position) position: vec4f) -> @location(0) vec4f {
  let p = position.xy;
  let uv = p * settings.frame.zw;
  var glow = vec3f(0.0);
  if (settings.bloom.x > 0.0) {
    glow = textureSampleLevel(bloom, bilinear, uv, 0.0).rgb * settings.bloom.x * settings.bloom.y;
  }
  var colour: vec3f;
  let sharpen = settings.frame.y;
  if (sharpen < 0.0) {
    colour = mapped(textureLoad(hdr, vec2i(p), 0).rgb, glow);
  } else {
    let texel = 1.0 / vec2f(textureDimensions(hdr));
    let centre = mapped(textureSampleLevel(hdr, bilinear, uv, 0.0).rgb, glow);
    let north = mapped(textureSampleLevel(hdr, bilinear, uv - vec2f(0.0, texel.y), 0.0).rgb, glow);
    let south = mapped(textureSampleLevel(hdr, bilinear, uv + vec2f(0.0, texel.y), 0.0).rgb, glow);
    let west = mapped(textureSampleLevel(hdr, bilinear, uv - vec2f(texel.x, 0.0), 0.0).rgb, glow);
    let east = mapped(textureSampleLevel(hdr, bilinear, uv + vec2f(texel.x, 0.0), 0.0).rgb, glow);
    let lo = min(centre, min(min(north, south), min(west, east)));
    let hi = max(centre, max(max(north, south), max(west, east)));
    let sharpened = centre + (4.0 * centre - north - south - west - east) * sharpen;
    colour = clamp(sharpened, lo, hi);
  }
  if (settings.sun.w > 0.0) {
    let grade_uv = vec2f(uv.x, 1.0 - uv.y);
    colour = decode_srgb(graded(encode_srgb(colour), grade_uv));
  }
  return vec4f(colour, 1.0);
}
