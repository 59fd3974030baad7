// Stand-in for the halos, drawn with the cooked programs' layout.

@vertex fn vs_halo(@builtin(vertex_index) index: u32) -> @builtin(position) vec4f {
  return corner(index);
}

@fragment fn fs_halo() -> Shaded {
  return Shaded(vec4f(1.0, 0.8, 0.4, 0.5) * light_field_touch(), vec4f(0.0, 0.0, 1.0, 0.0));
}
