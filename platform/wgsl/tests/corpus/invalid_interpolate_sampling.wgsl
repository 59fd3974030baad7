// expect: invalid this interpolation sampling does not fit the interpolation type
@fragment
fn fs(@location(0) @interpolate(flat, centroid) id: u32) -> @location(0) vec4f {
  return vec4f(f32(id));
}
