// Compound assignments evaluate their left-hand side once, before the right-hand side, for
// every operator (and ++ and -- as before): each `next()` hands out the next element's index.
@group(0) @binding(0) var<storage, read_write> out: array<u32, 32>;

var<private> calls: u32;
var<private> i: u32;

fn next() -> u32 {
  calls += 1u;
  return calls;
}

// A right-hand side that moves the index the left-hand side has already read.
fn move_i() -> u32 {
  i += 1u;
  return 1000u;
}

fn bump(p: ptr<function, array<u32, 16>>) {
  (*p)[next()] += 7u;
}

@compute @workgroup_size(1)
fn main() {
  var a: array<u32, 16>;
  for (var k = 0u; k < 16u; k++) {
    a[k] = 100u + k;
  }
  a[next()] += 5u;
  a[next()] -= 5u;
  a[next()] *= 3u;
  a[next()] /= 2u;
  a[next()] %= 7u;
  a[next()] &= 0xf0u;
  a[next()] |= 0x100u;
  a[next()] ^= 0xffu;
  a[next()] <<= 2u;
  a[next()] >>= 1u;
  a[next()]++;
  a[next()]--;
  bump(&a);
  i = 14u;
  a[i] += move_i();
  out[16u + next()] += 3u;
  var v = vec4u(10u, 20u, 30u, 40u);
  v[next() - 14u] *= 2u;
  for (var k = 0u; k < 16u; k++) {
    out[k] = a[k];
  }
  out[16] = calls;
  out[17] = i;
  out[18] = v.x;
  out[19] = v.y;
  out[20] = v.z;
  out[21] = v.w;
}
