// Dear ImGui's triangles: positions in points, a texture coordinate and a straight-alpha
// colour per vertex, one texture per draw command. The pipeline blends source alpha over the
// target, which is the surface's own format, so colours are used as they are.

struct Screen {
  size: vec2f,  // the GUI screen in points
  pad: vec2f,
}

@group(0) @binding(0) var<uniform> screen: Screen;
@group(0) @binding(1) var gui_sampler: sampler;
@group(1) @binding(0) var gui_texture: texture_2d<f32>;

struct VertexIn {
  @location(0) position: vec2f,
  @location(1) uv: vec2f,
  @location(2) colour: vec4f,
}

struct Varyings {
  @builtin(position) position: vec4f,
  @location(0) uv: vec2f,
  @location(1) colour: vec4f,
}

@vertex
fn vs_main(v: VertexIn) -> Varyings {
  var out: Varyings;
  out.position = vec4f(v.position / screen.size * vec2f(2.0, -2.0) + vec2f(-1.0, 1.0), 0.0, 1.0);
  out.uv = v.uv;
  out.colour = v.colour;
  return out;
}

@fragment
fn fs_main(v: Varyings) -> @location(0) vec4f {
  return v.colour * textureSampleLevel(gui_texture, gui_sampler, v.uv, 0.0);
}
