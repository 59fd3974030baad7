struct Cell { value: i32, hits: atomic<u32>, }
@group(0) @binding(0) var<storage, read_write> cells: array<Cell>;
@group(0) @binding(1) var<uniform> params: vec4<i32>;
@group(0) @binding(2) var<storage, read_write> out: array<i32, 16>;
var<workgroup> scratch: array<i32, 64>;
var<private> counter: i32;

fn bump(c: ptr<storage, Cell, read_write>, by: i32) {
  (*c).value += by;
  atomicAdd(&(*c).hits, 1u);
}
fn bump_twice(c: ptr<storage, Cell, read_write>) { bump(c, 1); bump(c, 2); }
fn read_param(p: ptr<uniform, vec4<i32>>, i: u32) -> i32 { return (*p)[i]; }
fn put(tile: ptr<workgroup, array<i32, 64>>, at: u32, v: i32) { (*tile)[at] = v; }
fn count(p: ptr<private, i32>) -> i32 {
  *p += 1;
  return *p;
}

@compute @workgroup_size(8)
fn main(@builtin(local_invocation_index) li: u32) {
  let mine = &cells[li];
  bump_twice(mine);
  let other = &cells[li + 8u];
  bump(other, read_param(&params, li % 4u));
  var i = li;
  let fixed = &scratch[i];
  i = 63u - li;
  *fixed = i32(li) * 10;
  put(&scratch, i, -1);
  workgroupBarrier();
  out[li] = scratch[li];
  let first = count(&counter);
  out[8u + li] = first * 10 + count(&counter);
}
