// expect: parse the f16 extension is not supported
enable f16;
fn f() {}
