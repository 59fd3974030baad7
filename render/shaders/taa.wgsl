// Temporal anti-aliasing resolve: filters the jittered frame around each output pixel, finds
// where the pixel was last frame (the motion target, or the depth through last frame's
// matrices), samples the history there and clips it to the neighbourhood's colour box, then
// blends. Colours are blended compressed (exposed, then divided by 1 + luma) so one very
// bright sample cannot dominate. Writes the window-sized history: colour, and the view depth
// in alpha.

struct Taa {
  inverse: mat4x4f,   // this frame's unjittered clip space to the scene frame
  previous: mat4x4f,  // the scene frame to last frame's unjittered clip space
  jitter: vec4f,      // jitter (render pixels, y down), render width, render height
  output: vec4f,      // window width, window height, exposure, history usable (1) or not (0)
}

@group(0) @binding(0) var colour: texture_2d<f32>;
@group(0) @binding(1) var depth: texture_depth_2d;
@group(0) @binding(2) var motion: texture_2d<f32>;
@group(0) @binding(3) var history: texture_2d<f32>;
@group(0) @binding(4) var<uniform> taa: Taa;
@group(0) @binding(5) var bilinear: sampler;

const BLEND = 0.1;      // the share of a new frame where the history holds
const MIN_BLEND = 0.03;
const SPREAD = 1.25;    // standard deviations the clip box reaches past the mean
const OCCLUDED = 0.95;
const LUMA = vec3f(0.2126, 0.7152, 0.0722);

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}

fn compress(c: vec3f) -> vec3f {
  let e = max(c, vec3f(0.0)) * taa.output.z;
  return e / (1.0 + dot(e, LUMA));
}

fn expand(c: vec3f) -> vec3f {
  return c / (max(1.0 - dot(c, LUMA), 1e-4) * taa.output.z);
}

fn ycocg(c: vec3f) -> vec3f {
  return vec3f(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b,
               -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}

fn rgb(c: vec3f) -> vec3f {
  return vec3f(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z);
}

// Catmull-Rom over the history from five bilinear taps.
fn history_bicubic(uv: vec2f) -> vec3f {
  let size = taa.output.xy;
  let at = uv * size;
  let centre = floor(at - 0.5) + 0.5;
  let f = at - centre;
  let w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  let w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  let w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  let w3 = f * f * (-0.5 + 0.5 * f);
  let w12 = w1 + w2;
  let t0 = (centre - 1.0) / size;
  let t3 = (centre + 2.0) / size;
  let t12 = (centre + w2 / w12) / size;
  let a = w12.x * w0.y;
  let b = w0.x * w12.y;
  let c = w12.x * w12.y;
  let d = w3.x * w12.y;
  let e = w12.x * w3.y;
  let sum = textureSampleLevel(history, bilinear, vec2f(t12.x, t0.y), 0.0).rgb * a +
            textureSampleLevel(history, bilinear, vec2f(t0.x, t12.y), 0.0).rgb * b +
            textureSampleLevel(history, bilinear, vec2f(t12.x, t12.y), 0.0).rgb * c +
            textureSampleLevel(history, bilinear, vec2f(t3.x, t12.y), 0.0).rgb * d +
            textureSampleLevel(history, bilinear, vec2f(t12.x, t3.y), 0.0).rgb * e;
  return max(sum / (a + b + c + d + e), vec3f(0.0));
}

// Moves `c` toward the box's centre until it lies inside.
fn clip_to_box(c: vec3f, lo: vec3f, hi: vec3f) -> vec3f {
  let centre = 0.5 * (hi + lo);
  let half_extent = 0.5 * (hi - lo) + 1e-5;
  let offset = c - centre;
  let units = abs(offset / half_extent);
  let reach = max(units.x, max(units.y, units.z));
  if (reach > 1.0) {
    return centre + offset / reach;
  }
  return c;
}

@fragment
fn fs_main(@builtin(position) position: vec4f) -> @location(0) vec4f {
  let render = taa.jitter.zw;
  let jitter = taa.jitter.xy;
  let last = vec2i(render) - 1;
  let uv = position.xy / taa.output.xy;
  let at = uv * render;
  // Texel t was drawn at t + 0.5 - jitter.
  let nearest = vec2i(floor(at + jitter));

  var sum = vec3f(0.0);
  var total = 0.0;
  var largest = 0.0;
  var mean = vec3f(0.0);
  var squares = vec3f(0.0);
  let centre_texel = clamp(nearest, vec2i(0), last);
  let centre_depth = textureLoad(depth, centre_texel, 0);
  var front_depth = -1.0;
  var front_texel = centre_texel;
  for (var dy = -1; dy <= 1; dy++) {
    for (var dx = -1; dx <= 1; dx++) {
      let t = clamp(nearest + vec2i(dx, dy), vec2i(0), last);
      let c = compress(textureLoad(colour, t, 0).rgb);
      let d = vec2f(t) + 0.5 - jitter - at;
      let w = exp(-2.29 * dot(d, d));
      sum += c * w;
      total += w;
      largest = max(largest, w);
      let y = ycocg(c);
      mean += y;
      squares += y * y;
      // Reversed depth: the greatest is the nearest surface.
      let z = textureLoad(depth, t, 0);
      if (z > front_depth) {
        front_depth = z;
        front_texel = t;
      }
    }
  }
  let current = sum / total;
  mean /= 9.0;
  squares /= 9.0;
  let deviation = sqrt(max(squares - mean * mean, vec3f(0.0)));
  let current_ycocg = ycocg(current);
  let box_lo = min(mean - SPREAD * deviation, current_ycocg);
  let box_hi = max(mean + SPREAD * deviation, current_ycocg);

  let ndc = vec2f(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
  let before = taa.previous * (taa.inverse * vec4f(ndc, front_depth, 1.0));
  let surface = taa.inverse * vec4f(ndc, centre_depth, 1.0);
  let view_depth = 1.0 / surface.w;
  let surface_before = (taa.previous * surface).w / surface.w;
  let front_motion = textureLoad(motion, front_texel, 0);
  var back = (ndc - before.xy / before.w) * vec2f(0.5, -0.5);
  if (front_motion.w > 0.5) {
    back = front_motion.xy;
  }
  let reactive = max(front_motion.z, textureLoad(motion, centre_texel, 0).z);
  let previous_uv = uv - back;

  var blend = clamp(BLEND * largest, MIN_BLEND, 1.0);
  blend = max(blend, reactive);
  blend = max(blend, 1.0 - taa.output.w);
  if (any(previous_uv < vec2f(0.0)) || any(previous_uv > vec2f(1.0))) {
    blend = 1.0;
  }
  let history_texel = clamp(vec2i(previous_uv * taa.output.xy), vec2i(0),
                            vec2i(taa.output.xy) - 1);
  // Last frame's surface there was a different, nearer one.
  if (textureLoad(history, history_texel, 0).a < surface_before * OCCLUDED) {
    blend = 1.0;
  }

  var resolved = current;
  if (blend < 1.0) {
    // Explicit level: this branch is not uniform control flow.
    let past = rgb(clip_to_box(ycocg(compress(history_bicubic(previous_uv))), box_lo, box_hi));
    resolved = mix(past, current, blend);
  }
  var out = expand(resolved);
  if (any(out != out)) {
    out = expand(current);
  }
  return vec4f(out, view_depth);
}
