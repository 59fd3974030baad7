// expect: invalid a runtime-sized array must be the last member of its struct
struct S { a: array<u32>, b: u32 }
