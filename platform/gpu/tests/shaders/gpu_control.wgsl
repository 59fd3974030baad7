@group(0) @binding(0) var<storage, read_write> slots: array<atomic<u32>, 2>;
@group(0) @binding(1) var<storage, read_write> out: array<u32>;
var<workgroup> chosen: u32;

fn skip_multiples(n: u32) -> u32 {
  var sum = 0u;
  for (var i = 0u; i < n; i++) {
    switch (i % 3u) {
      case 0u: { continue; }
      case 1u: { sum += i; }
      default: { sum += 100u; break; }
    }
    sum += 1000u;
  }
  return sum;
}

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) li: u32) {
  let race = atomicCompareExchangeWeak(&slots[0], 0u, li + 1u);
  var consistent = true;
  loop {
    let seen = atomicLoad(&slots[1]);
    let step = atomicCompareExchangeWeak(&slots[1], seen, seen + 1u);
    if (step.exchanged) {
      consistent = step.old_value == seen;
      break;
    }
  }
  if (li == 17u) { chosen = 4321u; }
  let uniform_value = workgroupUniformLoad(&chosen);
  out[li * 4u] = select(0u, 1u, race.exchanged);
  out[li * 4u + 1u] = race.old_value;
  out[li * 4u + 2u] = uniform_value;
  out[li * 4u + 3u] = select(0xdeadu, skip_multiples(li % 12u), consistent);
}
