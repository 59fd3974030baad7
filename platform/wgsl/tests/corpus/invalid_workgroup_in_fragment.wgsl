// expect: invalid workgroup variables are for compute shaders only
var<workgroup> shared_value: f32;
@fragment fn fs() -> @location(0) vec4f { return vec4(shared_value); }
