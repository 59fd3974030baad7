// The bloom chain's filters: a 13-tap downsample (the first one weighting its five boxes by
// 1 / (1 + luma) so a single very bright texel cannot flicker), and a 3 × 3 tent upsample that
// the pipeline adds onto the level above.

@group(0) @binding(0) var source: texture_2d<f32>;
@group(0) @binding(1) var bilinear: sampler;

const LUMA = vec3f(0.2126, 0.7152, 0.0722);

struct Screen {
  @builtin(position) position: vec4f,
  @location(0) uv: vec2f,
}

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> Screen {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return Screen(vec4f(corner * 2.0 - 1.0, 0.0, 1.0), vec2f(corner.x, 1.0 - corner.y));
}

fn texel_size() -> vec2f {
  return 1.0 / vec2f(textureDimensions(source));
}

fn tap(uv: vec2f, texel: vec2f, x: f32, y: f32) -> vec3f {
  return textureSampleLevel(source, bilinear, uv + texel * vec2f(x, y), 0.0).rgb;
}

struct Taps {
  a: vec3f, b: vec3f, c: vec3f, d: vec3f, e: vec3f, f: vec3f, g: vec3f,
  h: vec3f, i: vec3f, j: vec3f, k: vec3f, l: vec3f, m: vec3f,
}

fn thirteen(uv: vec2f) -> Taps {
  let s = texel_size();
  return Taps(tap(uv, s, -2.0, -2.0), tap(uv, s, 0.0, -2.0), tap(uv, s, 2.0, -2.0),
              tap(uv, s, -2.0, 0.0), tap(uv, s, 0.0, 0.0), tap(uv, s, 2.0, 0.0),
              tap(uv, s, -2.0, 2.0), tap(uv, s, 0.0, 2.0), tap(uv, s, 2.0, 2.0),
              tap(uv, s, -1.0, -1.0), tap(uv, s, 1.0, -1.0), tap(uv, s, -1.0, 1.0),
              tap(uv, s, 1.0, 1.0));
}

fn box_weight(box: vec3f, base: f32) -> f32 {
  return base / (1.0 + dot(box, LUMA));
}

@fragment
fn fs_first(screen: Screen) -> @location(0) vec4f {
  let t = thirteen(screen.uv);
  let centre = (t.j + t.k + t.l + t.m) * 0.25;
  let north_west = (t.a + t.b + t.d + t.e) * 0.25;
  let north_east = (t.b + t.c + t.e + t.f) * 0.25;
  let south_west = (t.d + t.e + t.g + t.h) * 0.25;
  let south_east = (t.e + t.f + t.h + t.i) * 0.25;
  let wc = box_weight(centre, 0.5);
  let wnw = box_weight(north_west, 0.125);
  let wne = box_weight(north_east, 0.125);
  let wsw = box_weight(south_west, 0.125);
  let wse = box_weight(south_east, 0.125);
  let sum = centre * wc + north_west * wnw + north_east * wne + south_west * wsw +
            south_east * wse;
  return vec4f(sum / (wc + wnw + wne + wsw + wse), 1.0);
}

@fragment
fn fs_down(screen: Screen) -> @location(0) vec4f {
  let t = thirteen(screen.uv);
  let colour = 0.125 * t.e + 0.03125 * (t.a + t.c + t.g + t.i) +
               0.0625 * (t.b + t.d + t.f + t.h) + 0.125 * (t.j + t.k + t.l + t.m);
  return vec4f(colour, 1.0);
}

@fragment
fn fs_up(screen: Screen) -> @location(0) vec4f {
  let uv = screen.uv;
  let s = texel_size();
  let edges = tap(uv, s, 0.0, -1.0) + tap(uv, s, -1.0, 0.0) + tap(uv, s, 1.0, 0.0) +
              tap(uv, s, 0.0, 1.0);
  let corners = tap(uv, s, -1.0, -1.0) + tap(uv, s, 1.0, -1.0) + tap(uv, s, -1.0, 1.0) +
                tap(uv, s, 1.0, 1.0);
  return vec4f((4.0 * tap(uv, s, 0.0, 0.0) + 2.0 * edges + corners) / 16.0, 1.0);
}
