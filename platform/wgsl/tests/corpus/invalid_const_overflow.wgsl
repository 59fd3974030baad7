// expect: invalid arithmetic overflow in a constant expression
const x = 0x7fffffffffffffff + 1;
