// expect: invalid const_assert failed
// A const_assert on builtin calls gets the builtins' values: this one is false.
const_assert countOneBits(7u) == 4u;
