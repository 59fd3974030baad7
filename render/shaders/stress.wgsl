// The stress scene's boxes: each box its own draw, with its place and colour in its own
// uniform, lit by one fixed light so that every face of a box reads differently.

struct Camera {
  view_proj: mat4x4<f32>,
  light: vec4<f32>,  // xyz: unit vector toward the light
}

struct Object {
  offset: vec4<f32>,  // the box centre; w unused
  colour: vec4<f32>,  // linear RGB, alpha 1
}

@group(0) @binding(0) var<uniform> camera: Camera;
@group(1) @binding(0) var<uniform> item: Object;

struct Varyings {
  @builtin(position) clip: vec4<f32>,
  @location(0) normal: vec3<f32>,
}

@vertex
fn vs_main(@location(0) position: vec3<f32>, @location(1) normal: vec3<f32>) -> Varyings {
  var out: Varyings;
  out.clip = camera.view_proj * vec4<f32>(position + item.offset.xyz, 1.0);
  out.normal = normal;
  return out;
}

@fragment
fn fs_main(v: Varyings) -> @location(0) vec4<f32> {
  // A face turned away from the light keeps a quarter of its colour.
  let lit = 0.25 + 0.75 * max(dot(normalize(v.normal), camera.light.xyz), 0.0);
  return vec4<f32>(item.colour.rgb * lit, 1.0);
}
