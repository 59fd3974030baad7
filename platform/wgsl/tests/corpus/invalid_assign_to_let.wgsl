// expect: invalid cannot assign to a value
fn f() { let x = 1; x = 2; }
