// expect: invalid value -1 cannot be represented as u32
const x: u32 = -1;
