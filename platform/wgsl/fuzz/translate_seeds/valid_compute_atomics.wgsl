// expect: valid
struct Counts { total: atomic<u32>, items: array<u32> }
@group(0) @binding(0) var<storage, read_write> counts: Counts;
var<workgroup> tile: array<u32, 64>;

@compute @workgroup_size(64)
fn count(@builtin(local_invocation_index) li: u32, @builtin(global_invocation_id) gid: vec3u) {
  tile[li] = gid.x;
  workgroupBarrier();
  if (gid.x < arrayLength(&counts.items)) {
    let old = atomicAdd(&counts.total, tile[li]);
    counts.items[gid.x] = old;
  }
}
