// expect: invalid arithmetic overflow in a constant expression
// The remainder of the most negative i32 by -1 is refused with its quotient.
const LOWEST = -2147483647i - 1i;
const R = vec2(7i, LOWEST) % vec2(2i, -1i);
