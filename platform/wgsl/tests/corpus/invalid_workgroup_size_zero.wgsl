// expect: invalid workgroup sizes must be greater than zero
@compute @workgroup_size(0) fn main() {}
