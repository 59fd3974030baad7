// expect: invalid vertex entry point 'vs' cannot use the read_write storage buffer 'counts'
@group(0) @binding(0) var<storage, read_write> counts: array<u32>;

fn count() -> u32 {
  return counts[0];
}

@vertex
fn vs() -> @builtin(position) vec4f {
  return vec4f(f32(count()));
}
