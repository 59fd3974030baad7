// Loops inside a continuing block: their break, continue and a switch's break stay inside
// them, while the outer loop ends only by its 'break if'.
@group(0) @binding(0) var<storage, read_write> out: array<u32, 8>;

@compute @workgroup_size(1)
fn main() {
  var i = 0u;
  var inner = 0u;
  loop {
    i += 1u;
    continuing {
      loop {
        inner += 1u;
        break;
      }
      break if i >= 2u;
    }
  }
  out[0] = i;
  out[1] = inner;

  var j = 0u;
  var sum = 0u;
  var threes = 0u;
  loop {
    j += 1u;
    if (j == 2u) {
      continue;
    }
    sum += 100u;
    continuing {
      for (var k = 0u; k < 6u; k++) {
        if (k == 1u) {
          continue;
        }
        switch k {
          case 3u: {
            break;
          }
          default: {
            sum += k;
          }
        }
        if (k == 3u) {
          threes += 1u;
        }
        if (k == 4u) {
          break;
        }
      }
      var w = 0u;
      while (true) {
        w += 1u;
        if (w == 3u) {
          break;
        }
      }
      sum += w * 1000u;
      break if j >= 3u;
    }
  }
  out[2] = j;
  out[3] = sum;
  out[4] = threes;
}
