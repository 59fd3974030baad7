// Night lighting of the cooked lit shaders and the halo quads. Composed after the cooked file
// and light_field: reads the frame uniform `frame` and the origins store `origins` that the
// cooked file declares in group 0, and group 3 from light_field.

const LIGHTS_PI = 3.14159265358979;
const HALO_SHOWN = 0.002;      // weight × near fade below which a halo's quad is dropped
const HALO_REACTIVE = 0.3;     // share of a halo's alpha in the reactive mask

// The specular term of the scene's material shading, shared by the sun and the point lights:
// Schlick Fresnel, GGX distribution with α = roughness², height-correlated visibility. The
// half vector and the distribution's denominator are floored so that l = -v and a perfectly
// smooth surface give 0 rather than NaN.
fn specular_ggx(n: vec3f, v: vec3f, l: vec3f, f0: vec3f, roughness: f32) -> vec3f {
  let sum = l + v;
  let h = sum * inverseSqrt(max(dot(sum, sum), 1e-12));
  let n_dot_l = saturate(dot(n, l));
  let n_dot_v = saturate(dot(n, v));
  let n_dot_h = saturate(dot(n, h));
  let v_dot_h = saturate(dot(v, h));
  let alpha = roughness * roughness;
  let a2 = alpha * alpha;
  let fresnel = f0 + (1.0 - f0) * pow(1.0 - v_dot_h, 5.0);
  let gv = n_dot_l * sqrt(a2 + (1.0 - a2) * n_dot_v * n_dot_v);
  let gl = n_dot_v * sqrt(a2 + (1.0 - a2) * n_dot_l * n_dot_l);
  let visibility = 0.5 / max(gv + gl, 1e-6);
  let d = n_dot_h * n_dot_h * (a2 - 1.0) + 1.0;
  return fresnel * visibility * a2 / (LIGHTS_PI * max(d * d, 1e-20));
}

// The tile light map's irradiance at a lit surface, added to its hemisphere term.
fn tile_light_irradiance(world: vec3f, n: vec3f) -> vec3f {
  return tile_light_at(world, n) * LIGHTS_PI;
}

// The point lights' light leaving a surface toward the eye: every light of the point's
// froxel, windowed to nothing at its range, shadowed through its slot's cube when it has one.
fn point_light_at(world: vec3f, n: vec3f, v: vec3f, diffuse: vec3f, f0: vec3f,
                  roughness: f32) -> vec3f {
  var sum = vec3f(0.0);
  if (lights.point.x < 0.5) {
    return sum;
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
    let l = to_light * inverseSqrt(max(d2, 1e-6));
    let n_dot_l = dot(n, l);
    if (n_dot_l <= 0.0) {
      continue;
    }
    var strength = point_light_reach(light, to_light, d2);
    if (light.shadow < SHADOW_SLOTS && strength > 0.0) {
      strength *= point_shadow(world, n, light.position, light.shadow);
    }
    sum += light.colour * strength * n_dot_l * (diffuse + specular_ggx(n, v, l, f0, roughness));
  }
  return sum;
}

// ---- Halos ----

struct HaloVertex {
  @builtin(position) clip: vec4f,
  @location(0) colour: vec3f,
  @location(1) uv: vec2f,
}

struct HaloShaded {
  @location(0) colour: vec4f,
  @location(1) reactive: vec4f,  // the temporal anti-aliasing's reactive mask, in blue
}

// The schedule's weight of a phase mask (its low 4 bits).
fn halo_weight(mask: u32) -> f32 {
  let m = mask & 15u;
  return lights.schedule[m / 4u][m % 4u];
}

// Six vertices an instance. The quad faces the camera, lifted toward it so it clears the lamp
// it surrounds, and fades in between `halo.z` and `halo.w` metres of view depth; its colour
// stays under the bloom threshold.
@vertex
fn vs_halo(@builtin(vertex_index) vertex: u32, @builtin(instance_index) instance: u32)
    -> HaloVertex {
  var corners = array<vec2f, 6>(vec2f(-0.5, -0.5), vec2f(0.5, -0.5), vec2f(0.5, 0.5),
                                vec2f(-0.5, -0.5), vec2f(0.5, 0.5), vec2f(-0.5, 0.5));
  let corner = corners[vertex % 6u];
  let halo = halos[instance];
  var out: HaloVertex;
  out.uv = vec2f(corner.x + 0.5, 0.5 - corner.y);

  let weight = mix(halo_weight(halo.mask), 1.0, f32(min(halo.indoors, 1u))) * lights.glow.y;
  let centre = origins[halo.origin].xyz + halo.position;
  let eye = frame.eye.xyz;
  let forward = frame.forward.xyz;
  let near = smoothstep(lights.halo.z, lights.halo.w, dot(centre - eye, forward));
  var colour = halo.colour * (weight * near);
  let brightest = max(colour.r, max(colour.g, colour.b));
  if (brightest > lights.glow.z) {
    colour *= lights.glow.z / brightest;
  }
  out.colour = colour;
  if (weight * near < HALO_SHOWN) {
    out.clip = vec4f(2.0, 2.0, 2.0, 1.0);
    return out;
  }

  // A camera looking straight up or down has no right from the world's up; the view's depth
  // axis stands in for it there.
  var world_up = vec3f(0.0, 1.0, 0.0);
  if (length(cross(forward, world_up)) < 1e-6) {
    world_up = vec3f(0.0, 0.0, -1.0);
  }
  let right = normalize(cross(forward, world_up));
  let up = cross(right, forward);
  let to_eye = eye - centre;
  let lift = max(lights.halo.x, lights.halo.y * halo.size);
  let lifted = centre + to_eye * (lift / max(length(to_eye), 1e-6));
  let p = lifted + (right * corner.x + up * corner.y) * halo.size;
  out.clip = frame.view_proj * vec4f(p, 1.0);
  return out;
}

@fragment
fn fs_halo(in: HaloVertex) -> HaloShaded {
  let r = 2.0 * length(in.uv - 0.5);
  let edge = exp(-5.0);
  let glow = max(0.0, (exp(-5.0 * r * r) - edge) / (1.0 - edge));
  let rim = max(0.0, (r - 0.8) / 0.2);
  let alpha = saturate(glow * (1.0 - rim * rim));
  return HaloShaded(vec4f(in.colour, alpha), vec4f(0.0, 0.0, alpha * HALO_REACTIVE, 0.0));
}
