// expect: invalid pointer arguments 1 and 2 of 'copy' both point into 'a', and 'copy' writes through one of them
// Two pointers into one variable may reach one function only if it writes through neither,
// however far apart the elements they point at.
fn copy(dst: ptr<function, i32>, src: ptr<function, i32>) {
  *dst = *src;
}

@compute @workgroup_size(1)
fn main() {
  var a = array(1, 2, 3);
  copy(&a[0], &a[2]);
}
