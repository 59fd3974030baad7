// expect: parse mixing '|' with other operators needs parentheses
fn f(a: u32, b: u32) -> u32 { return a & b | 1u; }
