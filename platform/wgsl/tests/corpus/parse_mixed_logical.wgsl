// expect: parse mixing '||' with other operators needs parentheses
fn f(a: bool, b: bool, c: bool) -> bool { return a && b || c; }
