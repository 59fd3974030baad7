// expect: valid
@group(0) @binding(0) var t: texture_2d<f32>;
@group(0) @binding(1) var s: sampler;

@fragment
fn fs(@location(0) x: f32) -> @location(0) vec4f {
  var acc = 0.0;
  for (var i = 0; i < 4; i++) {
    if (x > 0.5) { continue; }
    acc += 1.0;
  }
  var k = 0;
  loop {
    if (x > f32(k)) { break; }
    k++;
    if (k > 4) { break; }
  }
  var w = x;
  while (w > 1.0) { w *= 0.5; }
  return textureSample(t, s, vec2(acc, w));
}
