// The UI toolkit's quads: rounded boxes with borders, rules, dashes and gradients, blurred
// shadows, atlas masks, rings and images, each computed analytically per pixel. One instance
// per quad (ten vec4f, the toolkit's Quad record), six vertices per instance. Colours arrive
// sRGB-encoded and premultiplied and are blended as they are into the surface's own format.

struct View {
  size: vec2f,  // the surface in physical pixels
  pad: vec2f,
}

@group(0) @binding(0) var<uniform> view: View;
@group(0) @binding(1) var atlas: texture_2d<f32>;
@group(0) @binding(2) var ui_sampler: sampler;
@group(1) @binding(0) var image: texture_2d<f32>;
@group(1) @binding(1) var image_sampler: sampler;

const KIND_SHADOW = 1.0;
const KIND_MASK = 2.0;
const KIND_RING = 3.0;
const KIND_IMAGE = 4.0;

struct QuadIn {
  @location(0) rect: vec4f,
  @location(1) radii: vec4f,
  @location(2) fill: vec4f,
  @location(3) fill_end: vec4f,
  @location(4) border: vec4f,
  @location(5) rule: vec4f,
  @location(6) widths: vec4f,
  @location(7) uv: vec4f,
  @location(8) params: vec4f,
  @location(9) gradient: vec4f,
}

struct Varyings {
  @builtin(position) position: vec4f,
  @location(0) texel: vec2f,
  @location(1) @interpolate(flat) rect: vec4f,
  @location(2) @interpolate(flat) radii: vec4f,
  @location(3) @interpolate(flat) fill: vec4f,
  @location(4) @interpolate(flat) fill_end: vec4f,
  @location(5) @interpolate(flat) border: vec4f,
  @location(6) @interpolate(flat) rule: vec4f,
  @location(7) @interpolate(flat) widths: vec4f,
  @location(8) @interpolate(flat) uv: vec4f,
  @location(9) @interpolate(flat) params: vec4f,
  @location(10) @interpolate(flat) gradient: vec4f,
}

// The two triangles of a quad: (0,0) (1,0) (0,1), (0,1) (1,0) (1,1).
fn corner(index: u32) -> vec2f {
  switch index {
    case 0u: { return vec2f(0.0, 0.0); }
    case 1u, 4u: { return vec2f(1.0, 0.0); }
    case 2u, 3u: { return vec2f(0.0, 1.0); }
    default: { return vec2f(1.0, 1.0); }
  }
}

@vertex
fn vs_main(@builtin(vertex_index) index: u32, quad: QuadIn) -> Varyings {
  let c = corner(index);
  let kind = quad.params.x;
  // Room outside the rectangle: the antialiased edge of boxes and rings, the blur's reach.
  var margin = 1.0;
  if (kind == KIND_SHADOW) {
    margin = 3.0 * quad.params.y;
  } else if (kind == KIND_MASK || kind == KIND_IMAGE) {
    margin = 0.0;
  }
  let p = quad.rect.xy - vec2f(margin) + c * (quad.rect.zw + vec2f(2.0 * margin));
  var out: Varyings;
  out.position = vec4f(p / view.size * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0), 0.0, 1.0);
  out.texel = mix(quad.uv.xy, quad.uv.zw, c);
  out.rect = quad.rect;
  out.radii = quad.radii;
  out.fill = quad.fill;
  out.fill_end = quad.fill_end;
  out.border = quad.border;
  out.rule = quad.rule;
  out.widths = quad.widths;
  out.uv = quad.uv;
  out.params = quad.params;
  out.gradient = quad.gradient;
  return out;
}

// Signed distance from p (relative to the box centre) to a box of half size h with the radii
// top left, top right, bottom right, bottom left; y grows downwards.
fn rounded_box(p: vec2f, h: vec2f, radii: vec4f) -> f32 {
  var r = radii.x;
  if (p.x > 0.0) {
    r = select(radii.y, radii.z, p.y > 0.0);
  } else {
    r = select(radii.x, radii.w, p.y > 0.0);
  }
  let q = abs(p) - h + vec2f(r);
  return min(max(q.x, q.y), 0.0) + length(max(q, vec2f(0.0))) - r;
}

fn coverage(d: f32) -> f32 {
  return clamp(0.5 - d, 0.0, 1.0);
}

fn box_colour(pixel: vec2f, v: Varyings) -> vec4f {
  let size = v.rect.zw;
  let h = size * 0.5;
  let p = pixel - (v.rect.xy + h);
  let radii = min(v.radii, vec4f(min(h.x, h.y)));
  let outer = coverage(rounded_box(p, h, radii));

  // The inner edge of the border bands; widths are left, top, right, bottom.
  let w = v.widths;
  let inner_size = size - vec2f(w.x + w.z, w.y + w.w);
  let inner_h = max(inner_size * 0.5, vec2f(0.0));
  let inner_centre = v.rect.xy + vec2f(w.x, w.y) + inner_size * 0.5;
  let inner_radii = min(max(radii - vec4f(max(w.x, w.y), max(w.z, w.y), max(w.z, w.w),
                                          max(w.x, w.w)), vec4f(0.0)),
                        vec4f(min(inner_h.x, inner_h.y)));
  var inner = 1.0;
  if (any(w != vec4f(0.0))) {
    inner = coverage(rounded_box(pixel - inner_centre, inner_h, inner_radii));
  }

  // Gradient: 0 points up, a quarter turn points right.
  let a = v.gradient.x;
  let d = vec2f(sin(a), -cos(a));
  let span = abs(size.x * d.x) + abs(size.y * d.y);
  let t = dot(p, d) / max(span, 0.001) + 0.5;
  let along = (t - v.gradient.y) / max(v.gradient.z - v.gradient.y, 0.0001);
  var stop = clamp(along, 0.0, 1.0);
  if (v.gradient.w == 1.0) {
    stop = 1.0 - abs(2.0 * fract(along) - 1.0);
  }
  let fill = mix(v.fill, v.fill_end, stop) * outer;

  // The left band takes the rule's colour up to the inner box's left edge.
  let edge = select(v.border, v.rule, pixel.x < v.rect.x + w.x);
  var border = edge * max(outer - inner, 0.0);
  let dash = v.params.z;
  if (dash > 0.0 && fract((pixel.x - v.rect.x) / (2.0 * dash)) > 0.5) {
    border = vec4f(0.0);
  }
  return border + fill * (1.0 - border.a);
}

// erf(x) within about 5e-4: sign(x) (1 - 1 / r^4).
fn erf_approx(x: f32) -> f32 {
  let ax = abs(x);
  let r = 1.0 + (0.278393 + (0.230389 + 0.078108 * x * x) * ax) * ax;
  let r2 = r * r;
  return sign(x) * (1.0 - 1.0 / (r2 * r2));
}

// The horizontal blur of the box's row at height y, narrowed at the rounded corners.
fn shadow_row(x: f32, y: f32, h: vec2f, radius: f32, s: f32) -> f32 {
  let delta = min(h.y - radius - abs(y), 0.0);
  let half_width = h.x - radius + sqrt(max(0.0, radius * radius - delta * delta));
  let k = 1.0 / (s * 1.4142135);
  return 0.5 * (erf_approx((x + half_width) * k) - erf_approx((x - half_width) * k));
}

fn shadow_colour(pixel: vec2f, v: Varyings) -> vec4f {
  let s = v.params.y;
  let h = v.rect.zw * 0.5;
  let radius = min(v.radii.x, min(h.x, h.y));
  let p = pixel - (v.rect.xy + h);
  let start = clamp(-3.0 * s, p.y - h.y, p.y + h.y);
  let end = clamp(3.0 * s, p.y - h.y, p.y + h.y);
  let step = (end - start) / 4.0;
  var shadow = 0.0;
  for (var k = 0; k < 4; k++) {
    let y = start + step * (f32(k) + 0.5);
    let g = exp(-y * y / (2.0 * s * s)) / (2.5066283 * s);
    shadow += shadow_row(p.x, p.y - y, h, radius, s) * g * step;
  }
  // Nothing shows beneath the caster itself.
  let caster_h = v.uv.zw * 0.5;
  let caster_radius = min(v.params.z, min(caster_h.x, caster_h.y));
  let inside = coverage(rounded_box(pixel - (v.uv.xy + caster_h), caster_h,
                                    vec4f(caster_radius)));
  return v.fill * shadow * (1.0 - inside);
}

fn mask_colour(v: Varyings) -> vec4f {
  let size = vec2f(textureDimensions(atlas));
  return v.fill * textureSampleLevel(atlas, ui_sampler, v.texel / size, 0.0).r;
}

fn ring_colour(pixel: vec2f, v: Varyings) -> vec4f {
  let h = v.rect.zw * 0.5;
  let p = pixel - (v.rect.xy + h);
  let outer_radius = min(h.x, h.y);
  let d = length(p);
  let ring = max(clamp(0.5 - (d - outer_radius), 0.0, 1.0) -
                     clamp(0.5 - (d - (outer_radius - v.widths.x)), 0.0, 1.0),
                 0.0);
  // 0 at the top, growing clockwise; the offset from the arc's centre wrapped into [0, pi].
  let angle = atan2(p.x, -p.y);
  let pi = 3.14159265;
  var offset = abs(angle - v.gradient.x) % (2.0 * pi);
  offset = min(offset, 2.0 * pi - offset);
  let on_arc = clamp((v.gradient.y * 0.5 - offset) * max(d, 1.0) + 0.5, 0.0, 1.0);
  return mix(v.fill, v.fill_end, on_arc) * ring;
}

fn image_colour(pixel: vec2f, v: Varyings) -> vec4f {
  let h = v.rect.zw * 0.5;
  let p = pixel - (v.rect.xy + h);
  let shape = coverage(rounded_box(p, h, min(v.radii, vec4f(min(h.x, h.y)))));
  let texel = textureSampleLevel(image, image_sampler, v.texel, 0.0);
  return vec4f(texel.rgb * texel.a, texel.a) * v.fill.a * shape;
}

@fragment
fn fs_main(v: Varyings) -> @location(0) vec4f {
  let pixel = v.position.xy;
  let kind = v.params.x;
  if (kind == KIND_SHADOW) {
    return shadow_colour(pixel, v);
  }
  if (kind == KIND_MASK) {
    return mask_colour(v);
  }
  if (kind == KIND_RING) {
    return ring_colour(pixel, v);
  }
  if (kind == KIND_IMAGE) {
    return image_colour(pixel, v);
  }
  return box_colour(pixel, v);
}
