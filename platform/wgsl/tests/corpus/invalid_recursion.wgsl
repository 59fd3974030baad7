// expect: invalid recursion is not allowed
fn a(x: i32) -> i32 { return b(x); }
fn b(x: i32) -> i32 { return a(x); }
