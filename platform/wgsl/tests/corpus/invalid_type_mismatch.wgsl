// expect: invalid cannot use a value of type abstract-float as initializer of type i32
fn f() { let x: i32 = 1.5; }
