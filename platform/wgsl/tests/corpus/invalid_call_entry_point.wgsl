// expect: invalid entry points cannot be called
@compute @workgroup_size(1) fn a() {}
@compute @workgroup_size(1) fn b() { a(); }
