// expect: invalid redeclaration of a module-scope name
const x = 1;
fn x() {}
