// expect: valid
fn ok(x: i32) -> bool { return x < 10; }
fn run() -> i32 {
  var i = 0;
  while ((ok(i) && (i & 1) == 0) || i == 3) {
    i++;
  }
  loop {
    if (i > 20) { break; }
    i += 2;
  }
  return i;
}
