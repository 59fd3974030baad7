// expect: valid
const BIG = 0x7fffffffffffffff;
const SMALL = BIG >> 40;
const F = 1.5e3 + 1;
const MIXED = vec3(1, 2.5, 3);
const_assert SMALL == 8388607;
const_assert F == 1501.0;
var<private> table: array<f32, 4> = array(1, 2.0, F, 4);

@compute @workgroup_size(SMALL % 64 + 1)
fn main() {
  let x: u32 = SMALL;
  var y = MIXED * 2;
  y.x = f32(x) + table[1];
}
