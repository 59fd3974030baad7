// expect: valid
// Abstract integers build matrices, converting to floats as the constructors allow.
const a = mat2x2(1, 2, 3, 4);
const b = mat2x2<f32>(1, 2, 3, 4);
const c = mat2x2(vec2(1, 2), vec2(3, 4));
const d = mat3x2(1, 2.5, 3, 4, 5, 6);
const_assert a[1][0] == 3.0 && a[0][1] == 2.0;
const_assert b[1][1] == 4.0;
const_assert c[1][0] == 3.0 && c[1][1] == 4.0;
const_assert d[0][1] == 2.5 && d[2][1] == 6.0;
