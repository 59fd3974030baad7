// expect: invalid the value is outside the range of f16
const q = quantizeToF16(70000.0);
