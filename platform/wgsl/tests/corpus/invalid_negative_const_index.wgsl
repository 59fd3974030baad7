// expect: invalid index -1 is out of bounds for 3 elements
fn f() -> f32 { var a = array(1.0, 2.0, 3.0); return a[-1]; }
