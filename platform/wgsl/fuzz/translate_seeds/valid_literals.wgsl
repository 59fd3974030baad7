// expect: valid
const a = 0x1p4;
const b = 1e-3f;
const c = 2f;
const d = .5;
const e = 1.;
const f = 0xFFu;
const g = 0i;
const h = 0.0e0;
const_assert a == 16.0;
const_assert f == 255u;
fn use_all() -> f32 { return a + b + c + d + e + f32(f) + f32(g) + h; }
