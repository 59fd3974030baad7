// expect: invalid continue is not allowed in a continuing block
fn f() { loop { continuing { continue; } } }
