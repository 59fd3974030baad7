// expect: valid
struct V {
  @builtin(position) @invariant pos: vec4f,
  @location(0) @interpolate(flat) id: u32,
  @location(1) @interpolate(linear, centroid) w: f32,
}

@vertex
fn vs(@builtin(instance_index) i: u32, @location(0) p: vec4f) -> V {
  return V(p, i, 1.0);
}
