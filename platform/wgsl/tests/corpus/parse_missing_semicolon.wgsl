// expect: parse expected ';', found '}'
fn f() {
  let x = 1
}
