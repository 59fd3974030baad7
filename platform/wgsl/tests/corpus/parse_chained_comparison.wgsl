// expect: parse comparisons do not chain: add parentheses
fn f(a: i32) -> bool { return 0 < a < 3; }
