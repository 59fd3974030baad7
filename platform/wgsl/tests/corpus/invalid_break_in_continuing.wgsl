// expect: invalid use 'break if' to leave a loop from its continuing block
fn f() {
  var i = 0u;
  loop {
    continuing {
      loop { break; }
      i++;
      if (i > 2u) { break; }
    }
  }
}
