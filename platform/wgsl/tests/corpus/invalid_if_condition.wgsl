// expect: invalid an if condition must be bool, found i32
fn f(x: i32) { if (x) {} }
