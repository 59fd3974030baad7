// expect: invalid this continue skips the declaration of 'x', which the continuing block uses
// The continuing block runs in the scope of the body's declarations: a continue may not jump
// past one it reads. Declared before the continue, `x` would be fine.
@compute @workgroup_size(1)
fn main() {
  var i = 0;
  loop {
    if (i > 3) {
      continue;
    }
    let x = i;
    continuing {
      i = x + 1;
      break if i > 5;
    }
  }
}
