// expect: parse integer literal is too large
const x = 99999999999999999999;
