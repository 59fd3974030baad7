// expect: invalid matrices hold floating-point values
const m = mat2x2(1i, 2i, 3i, 4i);
