// expect: invalid shift by 32 is not less than the bit width 32
const x = 1u << 32u;
