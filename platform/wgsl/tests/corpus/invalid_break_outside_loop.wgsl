// expect: invalid break outside a loop or switch
fn f() { break; }
