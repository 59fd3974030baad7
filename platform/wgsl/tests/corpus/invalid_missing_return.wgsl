// expect: invalid missing return at the end of a function that returns a value
fn f(a: bool) -> i32 { if (a) { return 1; } }
