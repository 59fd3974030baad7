// expect: invalid 'dpdy' must only be called from uniform control flow
@fragment
fn fs(@location(0) n: f32) -> @location(0) vec4f {
  var v = 0.0;
  for (var i = 0.0; i < n; i += 1.0) {
    v += dpdy(i);
  }
  return vec4(v);
}
