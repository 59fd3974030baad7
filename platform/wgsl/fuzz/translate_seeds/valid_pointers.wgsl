// expect: valid
fn bump(p: ptr<function, i32>, by: i32) {
  *p += by;
}

fn total(values: ptr<private, array<i32, 4>>) -> i32 {
  var sum = 0;
  for (var i = 0u; i < 4u; i++) {
    sum += (*values)[i];
  }
  return sum;
}

var<private> data = array<i32, 4>(1, 2, 3, 4);

@compute @workgroup_size(1)
fn main() {
  var x = 1;
  bump(&x, 2);
  let p = &x;
  *p = total(&data) + *p;
}
