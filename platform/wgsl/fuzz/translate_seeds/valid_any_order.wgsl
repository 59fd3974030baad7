// expect: valid
@fragment
fn fs_main() -> @location(0) vec4f {
  return shade(Light(vec3(1.0), 2.0));
}

fn shade(l: Light) -> vec4f {
  return vec4(l.colour * SCALE * l.power, 1.0);
}

const SCALE: f32 = HALF * 2.0;
const HALF = 0.25;

struct Light {
  colour: vec3f,
  power: f32,
}
