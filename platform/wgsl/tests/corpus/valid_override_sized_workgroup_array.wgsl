// expect: valid
// A workgroup array may take its element count from overrides; an alias of it, or the same
// override named again, is the same type.
override tile_size: u32 = 64u;
alias Tile = array<f32, tile_size * 2u>;
var<workgroup> tile: Tile;
var<workgroup> flags: array<u32, tile_size>;

fn clear(t: ptr<workgroup, Tile>, f: ptr<workgroup, array<u32, tile_size>>, i: u32) {
  (*t)[i] = 0.0;
  (*f)[i] = 0u;
}

@compute @workgroup_size(64)
fn main(@builtin(local_invocation_index) i: u32) {
  clear(&tile, &flags, i);
  tile[i + tile_size] = f32(flags[i]);
}
