// expect: valid
var<workgroup> flag: u32;

@compute @workgroup_size(8)
fn main(@builtin(local_invocation_index) li: u32) {
  if (li == 0u) { flag = 1u; }
  let f = workgroupUniformLoad(&flag);
  if (f == 1u) {
    workgroupBarrier();
  }
}
