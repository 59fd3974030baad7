// expect: valid
// A continuing block may hold loops of its own: their break and continue leave them, not the
// loop the continuing block belongs to, and a switch's break leaves the switch.
fn f() -> u32 {
  var i = 0u;
  var n = 0u;
  loop {
    i += 1u;
    continuing {
      loop { break; }
      for (var k = 0u; k < 3u; k++) {
        if (k == 1u) { continue; }
        switch k {
          case 2u: { break; }
          default: { n += k; }
        }
      }
      var j = 0u;
      while (true) {
        j++;
        if (j > 2u) { break; }
      }
      loop {
        if (n > 9u) { break; }
        continuing {
          n++;
          break if n > 4u;
        }
      }
      switch i {
        case 1u: { break; }
        default: {}
      }
      break if i >= 2u;
    }
  }
  return i + n;
}

@compute @workgroup_size(1)
fn main() {
  _ = f();
}
