// expect: parse 'break if' may only end a continuing block
fn f() {
  var i = 0u;
  loop {
    continuing {
      i++;
      if (i > 2u) {
        break if true;
      }
    }
  }
}
