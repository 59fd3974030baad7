// expect: invalid this builtin function is for fragment shaders only
@compute @workgroup_size(1) fn main() { let x = dpdx(1.0); }
