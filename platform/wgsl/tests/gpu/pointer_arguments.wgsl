// Pointers to elements and members passed straight to functions, in the function, private
// and storage address spaces, and workgroupUniformLoad of an atomic.
@group(0) @binding(0) var<storage, read_write> out: array<u32, 16>;

struct Pair {
  a: u32,
  b: array<u32, 3>,
}

var<private> table: array<u32, 4> = array(1u, 2u, 3u, 4u);
var<workgroup> hits: atomic<u32>;

fn add(p: ptr<function, u32>, v: u32) {
  *p += v;
}

fn add_private(p: ptr<private, u32>, v: u32) {
  *p += v;
}

fn add_storage(p: ptr<storage, u32, read_write>, v: u32) {
  *p += v;
}

fn sum(a: ptr<function, u32>, b: ptr<function, u32>) -> u32 {
  return *a + *b;
}

@compute @workgroup_size(1)
fn main() {
  var pair = Pair(5u, array(10u, 20u, 30u));
  var i = 1u;
  add(&pair.b[i], 100u);
  add(&pair.a, 1u);
  add_private(&table[i + 1u], 40u);
  add_storage(&out[8], 7u);
  atomicStore(&hits, 9u);
  let h: u32 = workgroupUniformLoad(&hits);
  out[0] = pair.a;
  out[1] = pair.b[0];
  out[2] = pair.b[1];
  out[3] = pair.b[2];
  for (var k = 0u; k < 4u; k++) {
    out[4u + k] = table[k];
  }
  out[9] = h;
  out[10] = sum(&pair.b[0], &pair.b[2]);
}
