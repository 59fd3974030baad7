// Ground-truth ambient occlusion. The trace finds, per AO pixel, the horizon angles on both
// sides of two screen-space slices around the view vector and integrates the cosine-weighted
// visibility between them; it writes visibility and view depth. The apply pass filters that
// back to the frame's size by depth and darkens only the share of a pixel's light that the
// scene passes marked in the motion target's w (1 + the ambient share).

struct Ao {
  unproject: vec4f,  // tan(fov/2) × aspect, tan(fov/2), near × far, far − near
  view: vec4f,       // near, jitter in NDC (x, y), radius in metres
  sizes: vec4f,      // render width, height, AO width, height
  look: vec4f,       // AO pixels a metre spans at a metre, noise offset, strength, power
}

@group(0) @binding(0) var depth: texture_depth_2d;
@group(0) @binding(1) var<uniform> ao: Ao;
@group(1) @binding(0) var traced: texture_2d<f32>;
@group(1) @binding(1) var motion: texture_2d<f32>;

const SLICES = 2;
const STEPS = 4;
const MAX_RADIUS = 48.0;      // AO pixels
const FALLOFF = 0.615;        // share of the radius the falloff to nothing takes
const DEPTH_TOLERANCE = 0.04;
const PI = 3.14159265358979;
const HALF_PI = 1.57079632679490;
const SKY = vec2f(1.0, 60000.0);

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let corner = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(corner * 2.0 - 1.0, 0.0, 1.0);
}

// Reversed depth to metres from the eye.
fn metres(d: f32) -> f32 {
  return ao.unproject.z / (d * ao.unproject.w + ao.view.x);
}

fn last_texel() -> vec2i {
  return vec2i(ao.sizes.xy) - 1;
}

// The view-space point of frame texel t (clamped): x right, y up, z away from the eye.
fn point_at(texel: vec2i) -> vec3f {
  let t = clamp(texel, vec2i(0), last_texel());
  let z = metres(textureLoad(depth, t, 0));
  let uv = (vec2f(t) + 0.5) / ao.sizes.xy;
  let ndc = vec2f(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y) - ao.view.yz;
  return vec3f(ndc * ao.unproject.xy * z, z);
}

fn noise(q: vec2f) -> f32 {
  return fract(52.9829189 * fract(dot(q, vec2f(0.06711056, 0.00583715))));
}

// acos of a cosine that rounding may have pushed past ±1, where acos has no value.
fn safe_acos(c: f32) -> f32 {
  return acos(clamp(c, -1.0, 1.0));
}

// The difference from `p` to the neighbour on the side whose depth is nearer to p's; at an
// edge of the frame, the one neighbour there is.
fn side_difference(t: vec2i, p: vec3f, step: vec2i) -> vec3f {
  let last = last_texel();
  let ahead = t + step;
  let behind = t - step;
  let ahead_inside = all(ahead <= last);
  let behind_inside = all(behind >= vec2i(0));
  let a = point_at(ahead);
  let b = point_at(behind);
  if (!ahead_inside) {
    return p - b;
  }
  if (!behind_inside) {
    return a - p;
  }
  if (abs(a.z - p.z) < abs(b.z - p.z)) {
    return a - p;
  }
  return p - b;
}

@fragment
fn fs_trace(@builtin(position) position: vec4f) -> @location(0) vec2f {
  let p = position.xy;
  let uv = p / ao.sizes.zw;
  let texel = clamp(vec2i(uv * ao.sizes.xy), vec2i(0), last_texel());
  let d = textureLoad(depth, texel, 0);
  if (d <= 0.0) {
    return SKY;
  }
  let point = point_at(texel);
  let view = normalize(-point);
  var normal = cross(side_difference(texel, point, vec2i(1, 0)),
                     side_difference(texel, point, vec2i(0, 1)));
  if (dot(normal, normal) < 1e-12) {
    normal = view;
  }
  normal = normalize(normal);
  if (dot(normal, view) < 0.0) {
    normal = -normal;
  }

  let radius = ao.view.w;
  let radius_pixels = min(radius * ao.look.x / point.z, MAX_RADIUS);
  if (radius_pixels < 1.0) {
    return vec2f(1.0, point.z);
  }
  let falloff_range = FALLOFF * radius;
  let falloff_mul = -1.0 / falloff_range;
  let falloff_add = (radius - falloff_range) / falloff_range + 1.0;
  let spin = noise(p + ao.look.y);
  let step_jitter = noise(p + vec2f(37.0, 17.0) + ao.look.y);
  let least = 1.3 / radius_pixels;

  var sum = 0.0;
  for (var s = 0; s < SLICES; s++) {
    let phi = (f32(s) + spin) * PI / f32(SLICES);
    let omega = vec2f(cos(phi), -sin(phi));
    let direction = vec3f(omega.x, -omega.y, 0.0);
    let ortho = direction - dot(direction, view) * view;
    let axis = normalize(cross(ortho, view));
    let projected = normal - axis * dot(normal, axis);
    let projected_length = length(projected);
    let sign_n = select(-1.0, 1.0, dot(ortho, projected) >= 0.0);
    let cos_n = clamp(dot(projected, view) / max(projected_length, 1e-12), 0.0, 1.0);
    let n = sign_n * safe_acos(cos_n);
    let start0 = cos(n + HALF_PI);
    let start1 = cos(n - HALF_PI);
    var horizon0 = start0;
    var horizon1 = start1;
    for (var i = 0; i < STEPS; i++) {
      let f = (f32(i) + step_jitter) / f32(STEPS);
      let t = f * f + least;
      let offset = omega * t * radius_pixels;
      for (var side = 0; side < 2; side++) {
        let at = p + select(-offset, offset, side == 0);
        let inside = all(at >= vec2f(0.0)) && all(at < ao.sizes.zw);
        let sample_texel = vec2i(floor(at / ao.sizes.zw * ao.sizes.xy));
        let v = point_at(sample_texel) - point;
        let l = length(v);
        let c = dot(v / max(l, 1e-12), view);
        let weight = select(0.0, clamp(l * falloff_mul + falloff_add, 0.0, 1.0), inside);
        if (side == 0) {
          horizon0 = max(horizon0, mix(start0, c, weight));
        } else {
          horizon1 = max(horizon1, mix(start1, c, weight));
        }
      }
    }
    let h0 = n + clamp(-safe_acos(horizon1) - n, -HALF_PI, HALF_PI);
    let h1 = n + clamp(safe_acos(horizon0) - n, -HALF_PI, HALF_PI);
    let sin_n = sin(n);
    let arc0 = (cos_n + 2.0 * h0 * sin_n - cos(2.0 * h0 - n)) / 4.0;
    let arc1 = (cos_n + 2.0 * h1 * sin_n - cos(2.0 * h1 - n)) / 4.0;
    sum += projected_length * (arc0 + arc1);
  }
  let visibility = clamp(sum / f32(SLICES), 0.0, 1.0);
  let shaded = mix(1.0, pow(visibility, ao.look.w), ao.look.z);
  return vec2f(shaded, point.z);
}

@fragment
fn fs_apply(@builtin(position) position: vec4f) -> @location(0) vec4f {
  let p = position.xy;
  let pixel = vec2i(p);
  let w = textureLoad(motion, pixel, 0).w;
  let share = select(0.0, clamp(w - 1.0, 0.0, 1.0), w > 0.5);
  if (share <= 0.0) {
    return vec4f(1.0);
  }
  let z = metres(textureLoad(depth, pixel, 0));
  let ao_last = vec2i(ao.sizes.zw) - 1;
  let centre = clamp(vec2i(p * ao.sizes.zw / ao.sizes.xy), vec2i(0), ao_last);
  var total = 0.0;
  var sum = 0.0;
  for (var dy = -1; dy <= 1; dy++) {
    for (var dx = -1; dx <= 1; dx++) {
      let t = clamp(centre + vec2i(dx, dy), vec2i(0), ao_last);
      let tap = textureLoad(traced, t, 0);
      var weight = exp(-abs(tap.g - z) / (DEPTH_TOLERANCE * z));
      if (dx != 0 || dy != 0) {
        weight *= 0.5;
      }
      total += weight;
      sum += weight * tap.r;
    }
  }
  let visibility = select(1.0, sum / total, total > 1e-3);
  return vec4f(vec3f(1.0 - (1.0 - visibility) * share), 1.0);
}
