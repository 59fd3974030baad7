// Not a stand-in: a full-screen tint read from group 1 while group 0 stays an empty slot, as
// the particles leave groups 1 and 2 empty.

@group(1) @binding(0) var<uniform> tint: vec4f;

@vertex fn vs_main(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  let uv = vec2f(f32((index << 1u) & 2u), f32(index & 2u));
  return vec4f(uv * 2.0 - 1.0, 0.0, 1.0);
}

@fragment fn fs_main() -> @location(0) vec4f { return tint; }
