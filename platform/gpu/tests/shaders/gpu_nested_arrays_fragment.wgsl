// A fragment shader reading a uniform nested array (5 rows of 3) at its pixel's row and column;
// each word of the buffer holds its own byte offset.
@group(0) @binding(0) var<uniform> u: array<array<vec4u, 3>, 5>;

@vertex
fn vs(@builtin(vertex_index) v: u32) -> @builtin(position) vec4f {
  return vec4f(f32(v & 1u) * 4.0 - 1.0, f32(v >> 1u) * 4.0 - 1.0, 0.0, 1.0);
}

@fragment
fn fs(@builtin(position) pos: vec4f) -> @location(0) u32 {
  return u[u32(pos.y)][u32(pos.x)].y;
}
