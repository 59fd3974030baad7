// expect: invalid shift by 32 is not less than the bit width 32
// A constant shift amount in a compound assignment obeys the rule of `<<` itself.
@compute @workgroup_size(1)
fn main(@builtin(local_invocation_index) i: u32) {
  var bits = i;
  bits <<= 32u;
}
