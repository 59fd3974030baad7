struct Varyings {
  @builtin(position) position: vec4<f32>,
  @location(0) perspective: f32,
  @location(1) @interpolate(linear) linear: f32,
  @location(2) @interpolate(linear, centroid) linear_centroid: f32,
  @location(3) @interpolate(perspective, sample) per_sample: f32,
}
@vertex
fn vs(@builtin(vertex_index) v: u32) -> Varyings {
  let corners = array(vec4(-1.0, -1.0, 0.0, 1.0), vec4(6.0, -2.0, 0.0, 2.0), vec4(-1.0, 3.0, 0.0, 1.0));
  let a = select(0.0, 1.0, v == 1u);
  return Varyings(corners[v], a, a, a, a);
}
@fragment
fn fs(in: Varyings) -> @location(0) vec4<f32> {
  return vec4(in.perspective, in.linear, in.linear_centroid, in.per_sample);
}
