// expect: invalid 'dpdx' must only be called from uniform control flow
@fragment
fn fs(@location(0) x: f32) -> @location(0) vec4f {
  if (x > 0.0) {
    return vec4(dpdx(x));
  }
  return vec4f();
}
