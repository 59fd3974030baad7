// expect: valid
struct Camera { view_proj: mat4x4<f32>, eye: vec4f }
@group(0) @binding(0) var<uniform> camera: Camera;

@vertex
fn vs(@location(0) p: vec3f, @location(1) n: vec3f) -> @builtin(position) vec4f {
  var m = mat3x3f(camera.view_proj[0].xyz, camera.view_proj[1].xyz, camera.view_proj[2].xyz);
  let turned = transpose(m) * n;
  let lit = max(dot(normalize(turned), vec3(0.0, 1.0, 0.0)), 0.0);
  var v = camera.view_proj * vec4(p, 1.0);
  v.x += lit;
  v = vec4(v.xy * 0.5, v.zw);
  return v;
}
