#pragma once
// A compute entry point that reads every struct of the `records` file, so that `records`
// composed with it is a whole module: the layout check and the GPU module test both use it.

#include <string_view>

namespace qm_render::testing {

inline constexpr std::string_view kRecordsProbe = R"(
@group(0) @binding(0) var<storage, read> probe_meshes: array<Mesh>;
@group(0) @binding(1) var<storage, read> probe_ranges: array<Range>;
@group(0) @binding(2) var<storage, read> probe_instances: array<Instance>;
@group(0) @binding(3) var<storage, read_write> probe_draws: array<Draw>;

@compute @workgroup_size(64)
fn probe(@builtin(global_invocation_id) id: vec3<u32>) {
  let instance = probe_instances[id.x];
  let mesh = probe_meshes[instance.mesh];
  let range = probe_ranges[mesh.first_range];
  var material = instance.material_base + range.material;
  if ((instance.flags & INSTANCE_HIDDEN) != 0u || instance.reach < UNBOUNDED_REACH) {
    material = NONE;
  }
  probe_draws[id.x] = Draw(id.x, material + (mesh.flags & MESH_UVS));
}
)";

}  // namespace qm_render::testing
