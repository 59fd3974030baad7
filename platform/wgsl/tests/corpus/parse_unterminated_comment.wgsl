// expect: parse unterminated block comment
/* nested /* comment */
fn f() {}
