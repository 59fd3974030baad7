// expect: valid
struct Particle { pos: vec3f, vel: vec3f, life: f32 }
struct Particles { count: u32, items: array<Particle> }
@group(0) @binding(0) var<storage, read_write> particles: Particles;
@group(0) @binding(1) var<storage, read> params: array<vec4f, 2>;

@compute @workgroup_size(64)
fn step(@builtin(global_invocation_id) id: vec3u) {
  let i = id.x;
  if (i >= particles.count || i >= arrayLength(&particles.items)) {
    return;
  }
  let p = &particles.items[i];
  (*p).vel += params[0].xyz * params[1].w;
  (*p).pos = (*p).pos + (*p).vel;
  particles.items[i].life -= 1.0;
  var local: array<Particle, 2>;
  local[1] = *p;
  local[0].pos.x = local[1].life;
}
