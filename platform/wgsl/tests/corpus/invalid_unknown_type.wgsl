// expect: invalid unknown type
var<private> x: Vec3;
