// expect: invalid arithmetic overflow in a constant expression
// The most negative i32 divided by -1 has no i32 quotient; at run time it gives itself.
const LOWEST = -2147483647i - 1i;
const Q = LOWEST / -1i;
