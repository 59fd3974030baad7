// Stand-in for the ambient particle sprites.

@group(0) @binding(0) var<uniform> frame: vec4f;

struct Sprite {
  @location(0) offset: vec3f,
  @location(1) index: f32,
  @location(2) look: vec4f,
}

struct Shaded {
  @location(0) colour: vec4f,
  @location(1) motion: vec4f,
}

fn quad(sprite: Sprite, index: u32) -> vec4f {
  let corner = vec2f(f32(index & 1u), f32(index >> 1u)) * 0.1;
  let unused = sprite.look.x + sprite.index + frame.x;
  return vec4f(sprite.offset.xy + corner, 0.5 + select(0.0, 0.1, unused > 3.0e38), 1.0);
}

@vertex fn vs_drift(s: Sprite, @builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  return quad(s, i);
}
@vertex fn vs_plume(s: Sprite, @builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  return quad(s, i);
}
@vertex fn vs_sparks(s: Sprite, @builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  return quad(s, i);
}
@vertex fn vs_moths(s: Sprite, @builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  return quad(s, i);
}

@fragment fn fs_particle(@builtin(position) p: vec4f) -> Shaded {
  let read = frame.x + scene_depth(vec2i(p.xy)) + light_field_touch();
  return Shaded(vec4f(0.9, 0.8, 0.7, 0.5) + select(0.0, 1.0, read > 3.0e38), vec4f(0.0, 0.0, 0.5, 0.0));
}
