// expect: valid
@fragment
fn fs(@location(0) a: vec4f, @location(1) b: vec3f) -> @location(0) vec4f {
  let m = mat2x2f(1.0, 2.0, 3.0, 4.0);
  let m2 = m * m;
  let m3 = mat4x4<f32>(a, a, a, a) * mat4x4f();
  let v = vec4(b.xy, 1.0, b.z);
  let mixed = mix(a, v, 0.25) + mix(a, v, vec4(0.5));
  let s = smoothstep(vec4(0.0), vec4(1.0), mixed);
  let cmp = a < v;
  var r = select(a, v, cmp);
  if (all(cmp) || any(!cmp)) {
    r.x *= 2.0;
  }
  var mm = mat3x3f();
  mm[0] += vec3(1.0);
  mm[1].y = 2.0;
  let len = length(b) + distance(b, vec3(1.0)) + dot(b, b);
  let c = cross(b, vec3f(0.0, 1.0, 0.0));
  let f = faceForward(b, c, b) + reflect(b, c) + refract(b, c, 1.5);
  let e = exp2(b) + log2(abs(b) + 1.0) + inverseSqrt(b * b + 1.0) + fract(b) + trunc(b) + sign(b);
  let t = m2[1] + m3[2].xy + vec2(determinant(m), len);
  return s + r + vec4(f + e + mm[0] + c, t.x) + vec4(clamp(t.y, 0.0, 1.0)) + vec4(saturate(a.x));
}
