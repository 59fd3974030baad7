// Workgroup arrays sized by overrides: the pipeline's values size them, they start zeroed,
// indices past the end are clamped to the last element, and a pointer to one goes to a
// function. Invocations 0 to 3 fill rows 0 to 3; the pipeline makes five rows.
@group(0) @binding(0) var<storage, read_write> out: array<u32, 40>;

override rows: u32 = 4u;
override columns: u32 = 3u;
alias Grid = array<u32, rows * columns>;
var<workgroup> cells: Grid;
var<workgroup> lanes: array<atomic<u32>, rows>;

fn total(grid: ptr<workgroup, Grid>) -> u32 {
  var sum = 0u;
  for (var k = 0u; k < rows * columns; k++) {
    sum += grid[k];
  }
  return sum;
}

@compute @workgroup_size(4)
fn main(@builtin(local_invocation_index) i: u32) {
  for (var k = 0u; k < columns; k++) {
    cells[i * columns + k] = i * 10u + k + 1u;
  }
  if (i == 1u) {
    cells[rows * columns - 1u] = 77u;
  }
  atomicAdd(&lanes[i], 1u);
  workgroupBarrier();
  if (i == 0u) {
    let n = rows * columns;
    out[0] = n;
    for (var k = 0u; k < n; k++) {
      out[1u + k] = cells[k];
    }
    for (var k = 0u; k < rows; k++) {
      out[20u + k] = atomicLoad(&lanes[k]);
    }
    out[30] = total(&cells);
    out[39] = cells[n + 5u];
  }
}
