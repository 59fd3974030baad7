// expect: invalid value 2147483648 cannot be represented as i32
@group(0x80000000) @binding(0) var t: texture_2d<f32>;
