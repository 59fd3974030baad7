// expect: valid
// Parameters are in scope in the body only: in the signature, their names still name the
// module's type and the predeclared address space.
alias T = i32;
fn f(T: i32, function: T, p: ptr<function, T>) -> T {
  *p = T + function;
  return *p;
}
