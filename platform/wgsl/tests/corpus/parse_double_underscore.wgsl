// expect: parse identifiers must not start with two underscores
fn __f() {}
