// expect: invalid integer remainder by a constant zero
// An integer divisor that is a constant may not be zero in any component, even when the
// dividend is only known at run time.
@group(0) @binding(0) var<storage, read_write> data: array<vec2i>;

@compute @workgroup_size(1)
fn main() {
  var q = data[0];
  q %= vec2(3, 0);
  data[1] = q;
}
