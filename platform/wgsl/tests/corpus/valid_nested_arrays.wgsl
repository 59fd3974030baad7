// expect: valid
// Nested arrays wherever they may live: buffers, zeroed workgroup memory, a function variable
// built by a constructor, a const indexed at run time, and a runtime-sized array of arrays.
@group(0) @binding(0) var<uniform> u: array<array<vec4f, 3>, 5>;
@group(0) @binding(1) var<storage, read_write> s: array<array<f32, 2>>;
var<workgroup> tile: array<array<vec3f, 128>, 4>;
const table = array(array(1, 2, 3), array(4, 5, 6));

@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) i: u32) {
  var local = array<array<f32, 2>, 3>(array(1.0, 2.0), array(3.0, 4.0), array(5.0, 6.0));
  let last = arrayLength(&s) - 1u;
  s[last][i % 2u] = u[i % 5u][i % 3u].x + local[i % 3u][1] + tile[i % 4u][i].y +
                    f32(table[i % 2u][i % 3u]);
}
