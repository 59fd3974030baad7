// The test triangle: three fixed corners in clip space, their colours interpolated across the
// face. No bindings, so it draws before any scene data exists.

struct Corner {
  @builtin(position) position: vec4f,
  @location(0) colour: vec3f,
}

@vertex
fn vs_main(@builtin(vertex_index) index: u32) -> Corner {
  var positions = array<vec2f, 3>(vec2f(0.0, 0.6), vec2f(-0.55, -0.45), vec2f(0.55, -0.45));
  var colours = array<vec3f, 3>(vec3f(0.95, 0.45, 0.2), vec3f(0.2, 0.75, 0.9),
                                vec3f(0.55, 0.9, 0.4));
  var corner: Corner;
  corner.position = vec4f(positions[index % 3u], 0.0, 1.0);
  corner.colour = colours[index % 3u];
  return corner;
}

@fragment
fn fs_main(corner: Corner) -> @location(0) vec4f {
  return vec4f(corner.colour, 1.0);
}
