// select() evaluates all three arguments, in order, whichever arm it picks: each call appends
// its digit to `order`.
@group(0) @binding(0) var<storage, read_write> out: array<u32, 16>;

var<private> order: u32;

fn arm(k: u32) -> u32 {
  order = order * 10u + k;
  return k;
}

fn arms(k: u32) -> vec2u {
  order = order * 10u + k;
  return vec2u(k, k + 10u);
}

fn pick(k: u32, c: bool) -> bool {
  order = order * 10u + k;
  return c;
}

fn picks(k: u32) -> vec2<bool> {
  order = order * 10u + k;
  return vec2(true, false);
}

@compute @workgroup_size(1)
fn main() {
  order = 0u;
  out[0] = select(arm(1u), arm(2u), pick(3u, true));
  out[1] = order;
  order = 0u;
  out[2] = select(arm(1u), arm(2u), pick(3u, false));
  out[3] = order;
  order = 0u;
  let v = select(arms(1u), arms(2u), picks(3u));
  out[4] = v.x;
  out[5] = v.y;
  out[6] = order;
  order = 0u;
  let w = select(arms(1u), arms(2u), pick(3u, true));
  out[7] = w.x;
  out[8] = w.y;
  out[9] = order;
}
