#include "render/scene/material_conversion.hpp"

#include "render/scene/draws.hpp"

namespace qm_render::scene {

std::uint32_t FindTextures::base_texture(std::string_view name) {
  return table_.find(name).value_or(NO_TEXTURE);
}

std::uint32_t CollectTextures::base_texture(std::string_view name) {
  if (!known_(name)) wanted_.emplace(name);
  return 0;
}

GpuMaterial convert_material(const qm_assets::MeshMaterialRecord& r,
                             const qm_assets::StringTable& strings, TextureNames& textures) {
  // The cooked flat-shading bit (64) also sets MATERIAL_FLAT; every cooked bit is kept.
  const std::uint32_t flags = r.flags | ((r.flags & 64) != 0 ? MATERIAL_FLAT : 0);
  const qm_assets::TextureSlot& base = r.slots[0];
  // Each wrap keeps to its four bits, so that a stray byte cannot change the other axis or
  // the filter bit.
  const std::uint32_t sampler_bits =
      (base.wrap_u & 0xFu) | (base.wrap_v & 0xFu) << 4 |
      (base.filter == qm_assets::kFilterNearest ? SAMPLE_NEAREST : 0);
  const auto name = strings.get(r.name);
  const auto texture = strings.get(base.texture);
  return GpuMaterial{
      .base_colour = r.base_colour,
      .reference_colour = r.reference_colour,
      .map_mean = r.map_mean,
      .emissive = r.emissive,
      .alpha_cutoff = r.alpha_cutoff,
      .flags = flags,
      .alpha_mode = r.alpha_mode,
      .base_texture = texture ? textures.base_texture(*texture) : NO_TEXTURE,
      .sampler_bits = sampler_bits,
      .metallic = r.metallic,
      .roughness = r.roughness,
      .terrain_set = 0,
      .tint_key = name ? draws::name_key(*name) : 0,
  };
}

std::vector<GpuMaterial> convert_materials(const qm_assets::MeshAsset& mesh,
                                           TextureNames& textures) {
  std::vector<GpuMaterial> out;
  out.reserve(mesh.materials.size());
  for (const qm_assets::MeshMaterialRecord& record : mesh.materials)
    out.push_back(convert_material(record, mesh.strings, textures));
  return out;
}

}  // namespace qm_render::scene
