// A continuing block reads the loop body's declarations: lets, a var and a pointer, one of them
// shadowing a name the body read before declaring it.
@group(0) @binding(0) var<storage, read_write> out: array<u32, 8>;

@compute @workgroup_size(1)
fn main() {
  var i = 0u;
  var total = 0u;
  let x = 1000u;
  var arr = array<u32, 4>(1u, 2u, 3u, 4u);
  loop {
    let before = x;
    let x = i * 2u;
    var y = x + 1u;
    let p = &arr[i % 4u];
    if (i == 1u) {
      continue;
    }
    total += before;
    continuing {
      total += x + y * 10u + *p * 100u;
      *p += 1u;
      i++;
      break if i >= 4u;
    }
  }
  out[0] = total;
  out[1] = i;
  for (var k = 0u; k < 4u; k++) {
    out[2u + k] = arr[k];
  }
}
