// expect: invalid 'workgroupBarrier' must only be called from uniform control flow
@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) li: u32) {
  if (li < 32u) {
    workgroupBarrier();
  }
}
