// expect: invalid struct Light has no member with this name
struct Light { colour: vec3f }
fn f(l: Light) -> f32 { return l.power; }
