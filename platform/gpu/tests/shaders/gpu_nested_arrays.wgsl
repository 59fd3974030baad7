// Non-square nested arrays (5 rows of 3) with run-time indices, read from a uniform buffer and
// a storage buffer, and read then written in a read_write storage buffer. Each word of the
// buffers holds its own byte offset and the shader writes back what it read, so a swapped
// dimension or a wrong stride shows as a wrong offset.
@group(0) @binding(0) var<uniform> bounds: vec4u;  // rows, columns
@group(0) @binding(1) var<uniform> u: array<array<vec4u, 3>, 5>;
@group(0) @binding(2) var<storage, read> s: array<array<u32, 3>, 5>;
@group(0) @binding(3) var<storage, read_write> w: array<array<vec2u, 3>, 5>;
@group(0) @binding(4) var<storage, read_write> out: array<u32, 45>;

@compute @workgroup_size(1)
fn main() {
  for (var i = 0u; i < bounds.x; i++) {
    for (var j = 0u; j < bounds.y; j++) {
      let k = i * bounds.y + j;
      out[k] = u[i][j].x;
      out[15u + k] = s[i][j];
      out[30u + k] = w[i][j].y;
      w[i][j] = vec2u(w[i][j].x + 1000u, 0u);
    }
  }
}
