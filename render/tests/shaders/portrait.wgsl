// Stand-in for the dialogue portrait.

@group(0) @binding(0) var<uniform> stage: vec4f;
@group(0) @binding(1) var<storage, read> palette: array<vec4f>;

struct Vertex {
  @location(0) position: vec3f,
  @location(1) normal: vec2f,
  @location(2) joints: vec4u,
  @location(3) weights: vec4f,
  @location(4) albedo: vec4f,
  @location(5) surface: vec4f,
  @location(6) emissive: vec4f,
}

@vertex fn vs_main(v: Vertex) -> @builtin(position) vec4f {
  let read = stage.x + palette[v.joints.x].x + v.normal.x + v.weights.x + v.albedo.x +
             v.surface.x + v.emissive.x;
  return vec4f(v.position + select(0.0, 1.0, read > 3.0e38), 1.0);
}

@fragment fn fs_main() -> @location(0) vec4f {
  return vec4f(0.8, 0.6, 0.5, 1.0) + select(0.0, 1.0, stage.x > 3.0e38);
}
