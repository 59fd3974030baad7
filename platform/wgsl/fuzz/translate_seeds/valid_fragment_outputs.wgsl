// expect: valid
struct Out {
  @location(0) colour: vec4f,
  @location(1) @interpolate(flat) id: u32,
  @builtin(frag_depth) depth: f32,
}

@fragment
fn fs(@builtin(position) p: vec4f, @builtin(sample_mask) mask: u32) -> Out {
  var o: Out;
  o.colour = p;
  o.id = mask;
  o.depth = 0.5;
  return o;
}
