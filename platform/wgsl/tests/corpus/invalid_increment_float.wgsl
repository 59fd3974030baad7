// expect: invalid increment and decrement need i32 or u32, found f32
fn f() { var x = 1.0; x++; }
