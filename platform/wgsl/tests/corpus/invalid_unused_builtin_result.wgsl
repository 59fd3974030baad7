// expect: invalid the result of this builtin function must be used
fn f() { max(1, 2); }
