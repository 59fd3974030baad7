// expect: invalid the loop never exits
fn spin() {
  var i = 0;
  loop {
    i++;
  }
}
