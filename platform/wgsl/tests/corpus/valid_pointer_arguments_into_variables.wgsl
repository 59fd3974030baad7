// expect: valid
// Pointers to elements and members go straight to functions, and pointers into one variable
// may meet in a call that only reads through them.
struct Particle {
  position: vec3f,
  velocity: vec3f,
}

@group(0) @binding(0) var<storage, read_write> particles: array<Particle>;
var<workgroup> hits: atomic<u32>;

fn advance(p: ptr<storage, Particle, read_write>, dt: f32) {
  (*p).position += (*p).velocity * dt;
}

fn sum(a: ptr<function, f32>, b: ptr<function, f32>) -> f32 {
  return *a + *b;
}

fn bump(x: ptr<function, f32>) {
  *x += 1.0;
}

@compute @workgroup_size(64)
fn main(@builtin(global_invocation_id) id: vec3u) {
  advance(&particles[id.x], 0.016);
  var pair = array(1.0, 2.0);
  bump(&pair[1]);
  particles[id.x].velocity.x = sum(&pair[0], &pair[1]);
  let seen: u32 = workgroupUniformLoad(&hits);
  if (seen == 0u) {
    atomicAdd(&hits, 1u);
  }
}
