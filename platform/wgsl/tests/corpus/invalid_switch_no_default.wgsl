// expect: invalid a switch must have exactly one default clause
fn f(x: i32) { switch (x) { case 1: {} } }
