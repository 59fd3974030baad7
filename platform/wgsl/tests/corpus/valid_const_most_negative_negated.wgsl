// expect: valid
// Negating the most negative signed integer gives it back, in constant expressions as at run
// time.
const LOWEST = -2147483647i - 1i;
const_assert -LOWEST == LOWEST;
const_assert all(-vec2(LOWEST, 5i) == vec2(LOWEST, -5i));
const_assert LOWEST / 1i == LOWEST;
const_assert LOWEST % 2i == 0i;
const ABSTRACT_LOWEST = -9223372036854775807 - 1;
const_assert -ABSTRACT_LOWEST == ABSTRACT_LOWEST;
