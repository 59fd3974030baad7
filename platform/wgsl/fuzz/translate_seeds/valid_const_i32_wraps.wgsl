// expect: valid
const x: i32 = 2147483647i + 1i;
const_assert x == -2147483647i - 1i;
const y = 0u - 1u;
const_assert y == 4294967295u;
