@group(0) @binding(0) var<storage, read> pairs: array<vec2<i32>>;
@group(0) @binding(1) var<storage, read> floats: array<f32>;
@group(0) @binding(2) var<storage, read_write> results: array<i32>;
@group(0) @binding(3) var<storage, read_write> total: atomic<u32>;
var<workgroup> ring: array<u32, 64>;
var<workgroup> untouched: array<u32, 4>;

fn keep(slot: u32, i: u32, v: i32) {
  results[i * 12u + slot] = v;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) gid: vec3<u32>, @builtin(local_invocation_index) li: u32) {
  let i = gid.x;
  let p = pairs[i];
  let a = p.x;
  let b = p.y;
  let ua = bitcast<u32>(a);
  let ub = bitcast<u32>(b);
  keep(0u, i, a / b);
  keep(1u, i, a % b);
  keep(2u, i, bitcast<i32>(ua / ub));
  keep(3u, i, bitcast<i32>(ua % ub));
  keep(4u, i, a << ub);
  keep(5u, i, a >> ub);
  keep(6u, i, bitcast<i32>(ua >> ub));
  keep(7u, i, i32(floats[i]));
  keep(8u, i, bitcast<i32>(u32(floats[i])));
  keep(9u, i, bitcast<i32>(floats[i] % -1.5));
  ring[li] = ua & 0xffu;
  workgroupBarrier();
  keep(10u, i, i32(ring[(li + 1u) % 64u] + untouched[li % 4u]));
  atomicAdd(&total, ua & 0xffu);
  keep(11u, i, a * b - (-a));
}
