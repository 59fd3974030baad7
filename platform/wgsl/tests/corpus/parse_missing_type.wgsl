// expect: parse expected a name, found ')'
struct S { a: f32 }
fn f(x: ) {}
