struct Slots { a: atomic<u32>, b: atomic<i32>, }
@group(0) @binding(0) var<storage, read_write> slots: Slots;
var<workgroup> shared_value: array<u32, 4>;
var<workgroup> counter: atomic<i32>;
@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) li: u32) {
  let r = atomicCompareExchangeWeak(&slots.a, 0u, li);
  let q = atomicCompareExchangeWeak(&counter, 1, 2);
  let s = atomicCompareExchangeWeak(&slots.b, q.old_value, select(0, 1, r.exchanged));
  shared_value[li] = r.old_value;
  let all = workgroupUniformLoad(&shared_value);
  var n = 0u;
  while (n < all[2]) {
    switch (n) {
      case 3u: { n += 2u; continue; }
      default: { }
    }
    n++;
  }
  if (s.exchanged) { atomicStore(&slots.a, n); }
}