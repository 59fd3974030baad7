// expect: valid
const OFFSETS = array(vec2(-1.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0));
@vertex
fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
  let o = OFFSETS[i % 3u];
  let first = OFFSETS[0];
  return vec4(o + first, 0.0, 1.0);
}
