// expect: valid
const BASE = 3;
fn pick(x: i32) -> i32 {
  switch x {
    case BASE, BASE + 1 { return 1; }
    case default, 7 { return 0; }
  }
}
fn pick_u(x: u32) -> u32 {
  switch (x) {
    case 1u: { return 2u; }
    default: { return x; }
  }
}
