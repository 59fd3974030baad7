// expect: valid
struct VertexOut {
  @builtin(position) position: vec4<f32>,
  @location(0) colour: vec3<f32>,
}

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> VertexOut {
  var positions = array<vec2<f32>, 3>(vec2(0.0, 0.5), vec2(-0.5, -0.5), vec2(0.5, -0.5));
  var out: VertexOut;
  out.position = vec4(positions[index], 0.0, 1.0);
  out.colour = vec3f(f32(index == 0u), f32(index == 1u), f32(index == 2u));
  return out;
}

@fragment
fn fs_main(in: VertexOut) -> @location(0) vec4<f32> {
  return vec4(in.colour, 1.0);
}
