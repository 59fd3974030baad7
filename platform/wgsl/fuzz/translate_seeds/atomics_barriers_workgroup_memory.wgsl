struct Totals { count: atomic<u32>, low: atomic<i32>, }
@group(0) @binding(0) var<storage, read_write> totals: Totals;
var<workgroup> tile: array<u32, 64>;
var<workgroup> flag: atomic<u32>;
var<private> seen: u32 = 7u;
@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) li: u32) {
  tile[li] = li;
  workgroupBarrier();
  let v = tile[(li + 1u) % 64u] + atomicLoad(&flag) + seen;
  atomicAdd(&totals.count, v);
  atomicMin(&totals.low, i32(v));
  atomicStore(&flag, 1u);
  storageBarrier();
}