// expect: invalid value 2147483648 cannot be represented as i32
const x = -2147483648i;
