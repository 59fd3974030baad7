// expect: valid
fn classify(x: i32) -> i32 {
  var total = 0;
  for (var i = 0; i < x; i++) {
    if (i % 2 == 0) { continue; }
    total += i;
  }
  var k = 0;
  loop {
    k++;
    if (k > 10) { break; }
    continuing {
      total -= 1;
      break if total < -100;
    }
  }
  while (total > 100) { total /= 2; }
  switch (x) {
    case 0, 1: { total = 1; }
    case 2: { total <<= 2u; }
    default: { total = -total; }
  }
  return select(total, -total, total < 0);
}

@compute @workgroup_size(1)
fn main() {
  _ = classify(3);
}
