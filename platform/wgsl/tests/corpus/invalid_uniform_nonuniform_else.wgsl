// expect: invalid 'fwidth' must only be called from uniform control flow
@fragment
fn fs(@builtin(front_facing) front: bool) -> @location(0) vec4f {
  var c = vec4f();
  if (front) {
    c = vec4(1.0);
  } else {
    c = vec4(fwidth(c.x));
  }
  return c;
}
