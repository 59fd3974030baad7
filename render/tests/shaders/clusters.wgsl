// Stand-in for the point-light binning.

@group(0) @binding(0) var<uniform> clusters: vec4u;
@group(0) @binding(1) var<storage, read> point_lights: array<vec4f>;
@group(0) @binding(2) var<storage, read_write> cluster_lights: array<u32>;

@compute @workgroup_size(1) fn bin_lights() {
  let read = clusters.x + u32(point_lights[0].x);
  cluster_lights[0] = 1u + select(0u, 1u, read == 0xffffffffu);
}
