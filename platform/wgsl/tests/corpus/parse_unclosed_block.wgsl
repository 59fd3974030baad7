// expect: parse unclosed block
fn f() {
  let x = 1;
