// expect: parse 'break if' may only end a continuing block
fn f() { loop { break if true; } }
