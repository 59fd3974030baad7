// expect: invalid a variable needs a type or an initializer
fn f() { var x; }
