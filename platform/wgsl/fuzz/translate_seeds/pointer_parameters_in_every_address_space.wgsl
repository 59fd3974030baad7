struct Cell { value: i32, hits: atomic<u32>, grid: array<vec4<f32>, 3>, }
@group(0) @binding(0) var<storage, read_write> cells: array<Cell>;
@group(0) @binding(1) var<uniform> params: array<vec4<f32>, 4>;
var<workgroup> tile: array<array<f32, 8>, 8>;
var<private> seen: vec4<f32>;
fn corner(p: ptr<storage, vec4<f32>, read_write>, q: ptr<uniform, vec4<f32>>, w: ptr<workgroup, f32>) -> f32 {
  (*p)[1] = (*q).y + *w;
  return (*p).x;
}
fn row(r: ptr<workgroup, array<f32, 8>>, s: ptr<private, vec4<f32>>, c: ptr<storage, Cell, read_write>, i: u32) -> f32 {
  (*s).z = (*r)[i];
  let g = &(*c).grid[i];
  let w = &(*r)[i + 1u];
  let q = &params[i];
  return corner(g, q, w);
}
@compute @workgroup_size(8, 8)
fn main(@builtin(local_invocation_id) id: vec3<u32>) {
  tile[id.x][id.y] = f32(id.x);
  workgroupBarrier();
  let r = &tile[id.y];
  let c = &cells[id.x];
  let r2 = &tile[2];
  let c0 = &cells[0];
  let v = row(r, &seen, c, id.x) + row(r2, &seen, c0, 1u);
  cells[id.x].value = i32(v + seen.z);
}