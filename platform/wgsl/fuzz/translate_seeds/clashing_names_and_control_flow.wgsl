struct input { output: f32, gl_x: u32, a__b: i32, }
@group(0) @binding(0) var<storage, read_write> main: array<input, 4>;
fn float(half: ptr<function, i32>, sample: u32) -> i32 {
  var r = 0;
  for (var i = 0; i < 10; i++) {
    if (i == 2) { continue; }
    switch (sample) {
      case 1u, 2u: { r += i; }
      default: { break; }
    }
    if (r > 20) { break; }
  }
  loop {
    r -= 1;
    continuing { break if r < 5; }
  }
  while (r < 8) { r++; }
  *half = r;
  return r;
}
@compute @workgroup_size(1)
fn entry() {
  var half = 0;
  let e = &main[1];
  (*e).a__b = float(&half, main[0].gl_x) + half;
  main[2].output = f32(main[3].gl_x);
}