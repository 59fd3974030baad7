// expect: invalid f16 is not supported
var<private> x: f16;
