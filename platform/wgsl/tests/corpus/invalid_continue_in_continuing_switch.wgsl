// expect: invalid continue is not allowed in a continuing block
fn f() {
  var i = 0u;
  loop {
    continuing {
      for (var k = 0u; k < 2u; k++) { continue; }
      switch i {
        default: { continue; }
      }
      break if i > 2u;
    }
  }
}
