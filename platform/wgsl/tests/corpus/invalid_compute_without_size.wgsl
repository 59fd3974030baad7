// expect: invalid compute entry points need @workgroup_size
@compute fn main() {}
