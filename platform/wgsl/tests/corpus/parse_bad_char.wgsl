// expect: parse invalid character
fn f() { let x = 1 $ 2; }
