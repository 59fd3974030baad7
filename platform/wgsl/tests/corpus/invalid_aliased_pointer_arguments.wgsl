// expect: invalid pointer arguments 1 and 2 of 'add' both point into 'total', and 'add' writes through one of them
// A pointer `let` points where its initializer does: both arguments reach `total`.
fn add(sum: ptr<function, u32>, value: ptr<function, u32>) {
  *sum += *value;
}

@compute @workgroup_size(1)
fn main() {
  var total = 1u;
  let p = &total;
  add(p, &total);
}
