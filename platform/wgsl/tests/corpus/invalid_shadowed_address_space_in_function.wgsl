// expect: invalid this name is declared in the function and no longer names an address space or access mode
// A function's own declaration hides a predeclared address space as a module's does.
@compute @workgroup_size(1)
fn main() {
  let function = 1;
  var x = function;
  let p: ptr<function, i32> = &x;
  *p = 2;
}
