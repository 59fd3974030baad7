// expect: invalid value -3.40282347e+38 cannot be represented as f32
// Beyond the largest finite f32, though rounding would land on it.
const x: f32 = -3.40282347e+38;
