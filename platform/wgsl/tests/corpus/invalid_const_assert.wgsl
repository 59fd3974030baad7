// expect: invalid const_assert failed
const_assert 1 + 1 == 3;
