// expect: invalid return is not allowed in a continuing block
fn f() {
  loop {
    continuing {
      loop {
        return;
      }
    }
  }
}
