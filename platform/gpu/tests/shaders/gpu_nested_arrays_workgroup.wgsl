// Nested arrays in workgroup memory: zeroed before the entry point runs, then written and read
// back in another order with run-time indices. Each element is written its byte offset in
// WGSL's layout of the array.
@group(0) @binding(0) var<uniform> bounds: vec4u;  // rows, columns
@group(0) @binding(1) var<storage, read_write> out: array<u32, 16>;
var<workgroup> tile: array<array<u32, 3>, 5>;
var<workgroup> untouched: array<array<vec3f, 7>, 2>;

@compute @workgroup_size(1)
fn main() {
  var nonzero = 0u;
  for (var i = 0u; i < 2u; i++) {
    for (var j = 0u; j < 7u; j++) {
      nonzero += select(0u, 1u, any(untouched[i][j] != vec3f()));
    }
  }
  for (var i = 0u; i < bounds.x; i++) {
    for (var j = 0u; j < bounds.y; j++) {
      nonzero += select(0u, 1u, tile[i][j] != 0u);
      tile[i][j] = 12u * i + 4u * j;
    }
  }
  for (var i = 0u; i < bounds.x; i++) {
    let r = bounds.x - 1u - i;
    for (var j = 0u; j < bounds.y; j++) {
      out[r * bounds.y + j] = tile[r][j];
    }
  }
  out[15] = nonzero;
}
