// expect: invalid a module-scope variable needs an address space
var x: f32;
