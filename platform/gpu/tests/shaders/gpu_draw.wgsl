struct VertexOut {
  @builtin(position) position: vec4<f32>,
  @location(0) @interpolate(flat) instance: u32,
}
@group(0) @binding(0) var<storage, read> corners: array<vec2<f32>>;
@group(0) @binding(1) var image: texture_2d<f32>;
@vertex
fn vs(@builtin(vertex_index) vertex: u32, @builtin(instance_index) instance: u32) -> VertexOut {
  var out: VertexOut;
  out.position = vec4(corners[vertex], 0.0, 1.0);
  out.instance = instance;
  return out;
}
@fragment
fn fs(in: VertexOut, @builtin(front_facing) front: bool) -> @location(0) vec4<f32> {
  let texel = textureLoad(image, vec2<i32>(in.position.xy) / 32, 0);
  return vec4(select(0.0, 1.0, front), f32(in.instance) / 255.0, texel.b, 1.0);
}
