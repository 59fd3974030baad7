// Stand-in for the terrain material.

@vertex fn vs_terrain(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  return corner(index);
}

@fragment fn fs_terrain() -> Shaded { return lit(); }
