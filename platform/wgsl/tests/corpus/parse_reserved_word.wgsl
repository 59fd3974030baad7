// expect: parse 'set' is a reserved word
fn set(v: f32) -> f32 { return v; }
