// expect: valid
const x: f32 = 3.40282346638528859e38;
const y = -3.4028234e38f;
const z = vec2<f32>(vec2(-3.40282346638528859e38, 1.0));
