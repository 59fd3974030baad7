// expect: invalid 'workgroupBarrier' must only be called from uniform control flow
@group(0) @binding(0) var<storage, read_write> flags: array<u32>;

@compute @workgroup_size(1)
fn main() {
  if (flags[0] == 1u) {
    workgroupBarrier();
  }
}
