// expect: invalid division by zero in a constant expression
const x = 1 / 0;
