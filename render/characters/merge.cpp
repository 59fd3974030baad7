#include "render/characters/merge.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "render/scene/draws.hpp"

namespace qm_render::characters::merge {

using qm_assets::CharacterAsset;
using qm_assets::CharacterMaterialRecord;
using qm_assets::CharacterSubmeshRecord;
using qm_assets::PartLevel;
using qm_assets::PartRecord;

namespace {

constexpr std::uint32_t kFadeBits = qm_assets::kCharacterAlphaFaded;
constexpr std::uint32_t kCutoutBits =
    qm_assets::kCharacterAlphaFaded | qm_assets::kCharacterAlphaFactor;

bool draws_cutout_or_blend(std::uint32_t alpha_mode) {
  return alpha_mode == qm_assets::kAlphaMask || alpha_mode == qm_assets::kAlphaBlend;
}

// Shadow passes draw only lit, opaque materials.
bool casts_shadow(const GpuMaterial& m) {
  return (m.flags & MATERIAL_UNLIT) == 0 && !draws_cutout_or_blend(m.alpha_mode);
}

bool casts_shadow(const CharacterMaterialRecord& m) {
  return (m.flags() & qm_assets::kMaterialUnlit) == 0 && !draws_cutout_or_blend(m.alpha_mode());
}

bool double_sided(std::uint32_t flags) { return (flags & MATERIAL_DOUBLE_SIDED) != 0; }

std::uint32_t rgba8(const Rgb& c) {
  return std::uint32_t{c[0]} | std::uint32_t{c[1]} << 8 | std::uint32_t{c[2]} << 16 | 0xFF000000u;
}

// Stubble strength by the outfit's stubble value.
float stubble_strength(std::string_view stubble) {
  if (stubble == "light") return 0.35f;
  if (stubble == "shadow") return 0.55f;
  if (stubble == "heavy") return 0.8f;
  return 0.0f;
}

// Hair fade thresholds (low, high) by the outfit's hair fade value.
std::pair<float, float> hair_fade(std::string_view fade) {
  if (fade == "low") return {0.0f, 0.5f};
  if (fade == "mid") return {0.2f, 0.75f};
  if (fade == "skin") return {0.5f, 1.0f};
  return {0.0f, 0.22f};
}

float smooth_step(float t) { return t * t * (3.0f - 2.0f * t); }

// Appends the indices of submesh `sub`, through the part's remap table, to `out`.
void append_run(const CharacterAsset& set, const CharacterSubmeshRecord& sub,
                const std::vector<std::uint32_t>& table, std::vector<std::uint32_t>& out) {
  for (std::uint32_t i = 0; i < sub.index_count; ++i) {
    out.push_back(table[set.indices[std::size_t{sub.first_index} + i]]);
  }
}

// The depth-only lists of levels `build.level` to 2 of part `part`: `sided` gives a submesh's
// sidedness, or none to leave it out of the shadows.
template <class Sided>
void add_depth(Build& build, const CharacterAsset& set, std::size_t part,
               const std::vector<std::uint32_t>& table, Sided&& sided) {
  for (std::uint64_t v = build.level; v <= 2; ++v) {
    const PartLevel level = set.part_level(part, v);
    Build::Depth& depth = build.depth[v - build.level];
    if (level.error > depth.error) depth.error = level.error;
    for (std::uint32_t s = 0; s < level.submesh_count; ++s) {
      const CharacterSubmeshRecord sub = set.submeshes[std::size_t{level.first_submesh} + s];
      const std::optional<bool> two_sided = sided(sub);
      if (!two_sided) continue;
      append_run(set, sub, table, *two_sided ? depth.double_sided : depth.single_sided);
    }
  }
}

// Adds submesh `sub`'s indices to `slot`'s list, each through the remap table and given the
// slot; calls `each` with every vertex named.
template <class Each>
void add_to_slot(Build& build, const CharacterAsset& set, const CharacterSubmeshRecord& sub,
                 const std::vector<std::uint32_t>& table, std::uint32_t slot, Each&& each) {
  for (std::uint32_t i = 0; i < sub.index_count; ++i) {
    const std::uint32_t v =
        remap(build, table[set.indices[std::size_t{sub.first_index} + i]], slot);
    build.slot_indices[slot].push_back(v);
    each(v);
  }
}

std::string no_view_level(std::uint64_t level) { return fmt::format("no view level {}", level); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Materials

std::uint32_t pipeline_class(const GpuMaterial& m) {
  return static_cast<std::uint32_t>(
      scene::material_class(m, scene::PipelineClass::Opaque, /*unlit_instance=*/false));
}

GpuMaterial gpu_material(const CharacterMaterialRecord& r) {
  const std::uint32_t flags = r.flags();
  const bool flat = (flags & qm_assets::kMaterialFlatShaded) != 0;
  return GpuMaterial{
      .base_colour = r.base_colour(),
      .reference_colour = r.reference_colour(),
      .map_mean = r.map_mean(),
      .emissive = r.emissive(),
      .alpha_cutoff = r.alpha_cutoff(),
      .flags = (flags & ~MATERIAL_FLAT) | (flat ? MATERIAL_FLAT : 0),
      .alpha_mode = r.alpha_mode(),
      .base_texture = NO_TEXTURE,
      // Each wrap keeps to its four bits, so a stray byte cannot change the other axis.
      .sampler_bits =
          (r.wrap_u() & 0xFu) | (r.wrap_v() & 0xFu) << 4 | (r.filter() == 1 ? SAMPLE_NEAREST : 0),
      .metallic = r.metallic(),
      .roughness = r.roughness(),
      .terrain_set = 0,
      .tint_key = 0,
  };
}

// ---------------------------------------------------------------------------------------------
// The shared steps

Build::Build(std::uint64_t view_level, bool sources) : level(view_level), keep_sources(sources) {
  if (view_level > 2) throw std::logic_error(no_view_level(view_level));
  depth.resize(static_cast<std::size_t>(3 - view_level));
}

std::uint32_t Build::add_slot(const GpuMaterial& material) {
  mesh.materials.push_back(material);
  slot_indices.emplace_back();
  return static_cast<std::uint32_t>(mesh.materials.size() - 1);
}

void Build::widen(const std::array<float, 3>& min, const std::array<float, 3>& max) {
  for (std::size_t a = 0; a < 3; ++a) {
    if (!std::isnan(min[a]) && (!bounds_seen[a] || min[a] < mesh.bounds.min[a])) {
      mesh.bounds.min[a] = min[a];
      bounds_seen[a] = true;
    }
    if (!std::isnan(max[a]) && (!bounds_seen[3 + a] || max[a] > mesh.bounds.max[a])) {
      mesh.bounds.max[a] = max[a];
      bounds_seen[3 + a] = true;
    }
  }
}

std::vector<std::uint32_t> add_part(Build& build, const CharacterAsset& set, std::size_t part,
                                    float w) {
  const PartRecord record = set.parts[part];
  constexpr std::uint32_t kMarked = 0;
  std::vector<std::uint32_t> table(record.vertex_count, kNoVertex);
  for (std::uint64_t v = build.level; v <= 2; ++v) {
    const PartLevel level = set.part_level(part, v);
    for (std::uint32_t i = 0; i < level.index_count; ++i) {
      table[set.indices[std::size_t{level.first_index} + i]] = kMarked;
    }
  }
  MergedMesh& mesh = build.mesh;
  for (std::uint32_t local = 0; local < record.vertex_count; ++local) {
    if (table[local] == kNoVertex) continue;
    const std::size_t s = std::size_t{record.first_vertex} + local;
    const auto position = set.positions[s].xyz;
    const auto feminine = set.feminine_positions[s].xyz;
    const qm_assets::SkinWeights skin = set.skin_weights[s];
    table[local] = static_cast<std::uint32_t>(mesh.vertices.size());
    mesh.vertices.push_back(SourceVertex{
        .position = {position[0] + w * feminine[0], position[1] + w * feminine[1],
                     position[2] + w * feminine[2]},
        .normal = w >= 0.5f ? set.feminine_normals[s].packed : set.normals[s].packed,
        .joints = skin.joints,
        .weights = skin.weights,
    });
    mesh.colours.push_back(set.colours[s].rgba);
    mesh.slots.push_back(kNoSlot);
    if (build.keep_sources) mesh.sources.push_back(static_cast<std::uint32_t>(s));
  }
  build.widen(record.box_min(), record.box_max());
  return table;
}

std::uint32_t remap(Build& build, std::uint32_t vertex, std::uint32_t slot) {
  MergedMesh& mesh = build.mesh;
  const std::uint32_t held = mesh.slots[vertex];
  if (held == kNoSlot) {
    mesh.slots[vertex] = slot;
    return vertex;
  }
  if (held == slot) return vertex;
  const auto [entry, made] =
      build.copies.try_emplace(std::uint64_t{vertex} << 32 | slot, std::uint32_t{0});
  if (!made) return entry->second;
  const auto copy = static_cast<std::uint32_t>(mesh.vertices.size());
  const SourceVertex source = mesh.vertices[vertex];
  const auto colour = mesh.colours[vertex];
  mesh.vertices.push_back(source);
  mesh.colours.push_back(colour);
  mesh.slots.push_back(slot);
  if (build.keep_sources) {
    const std::uint32_t number = mesh.sources[vertex];
    mesh.sources.push_back(number);
  }
  entry->second = copy;
  return copy;
}

MergedMesh finish(Build&& build, const CharacterAsset& set) {
  MergedMesh& mesh = build.mesh;
  // 1. every clip stays inside the bounds; a NaN coordinate of a box is ignored, and a side no
  // box gave a number for takes the merged positions' box
  for (const qm_assets::ClipRecord clip : set.clips) build.widen(clip.box_min(), clip.box_max());
  for (std::size_t k = 0; k < 6; ++k) {
    if (build.bounds_seen[k]) continue;
    const std::size_t a = k % 3;
    const bool is_min = k < 3;
    std::optional<float> side;
    for (const SourceVertex& v : mesh.vertices) {
      const float c = v.position[a];
      if (std::isnan(c)) continue;
      if (!side || (is_min ? c < *side : c > *side)) side = c;
    }
    (is_min ? mesh.bounds.min : mesh.bounds.max)[a] = side.value_or(0.0f);
  }
  // 2.
  for (std::uint32_t& slot : mesh.slots) {
    if (slot == kNoSlot) slot = 0;
  }
  // 3. and 4. slots grouped by (class, sidedness), single-sided first
  std::map<std::pair<std::uint32_t, bool>, std::vector<std::uint32_t>> groups;
  for (std::uint32_t slot = 0; slot < mesh.materials.size(); ++slot) {
    const GpuMaterial& m = mesh.materials[slot];
    groups[{pipeline_class(m), double_sided(m.flags)}].push_back(slot);
  }
  for (const auto& [key, slots] : groups) {
    const auto first = static_cast<std::uint32_t>(mesh.indices.size());
    for (const std::uint32_t slot : slots) {
      const auto& list = build.slot_indices[slot];
      mesh.indices.insert(mesh.indices.end(), list.begin(), list.end());
    }
    mesh.ranges.push_back(
        DrawRange{first, static_cast<std::uint32_t>(mesh.indices.size()) - first, slots.front()});
  }
  // 5. the ranges shadows draw, one of each sidedness at most
  std::optional<std::size_t> single, two;
  for (std::size_t i = 0; i < mesh.ranges.size(); ++i) {
    const GpuMaterial& m = mesh.materials[mesh.ranges[i].material];
    if (!casts_shadow(m)) continue;
    std::optional<std::size_t>& pick = double_sided(m.flags) ? two : single;
    if (!pick) pick = i;
  }
  // 6. depth-only levels
  for (const Build::Depth& depth : build.depth) {
    DepthLevel level{.ranges = {}, .error = depth.error};
    for (std::size_t i = 0; i < mesh.ranges.size(); ++i) {
      const auto first = static_cast<std::uint32_t>(mesh.indices.size());
      const std::vector<std::uint32_t>* list = i == single ? &depth.single_sided
                                               : i == two  ? &depth.double_sided
                                                           : nullptr;
      if (list != nullptr) mesh.indices.insert(mesh.indices.end(), list->begin(), list->end());
      level.ranges.push_back(DrawRange{
          first, static_cast<std::uint32_t>(mesh.indices.size()) - first, mesh.ranges[i].material});
    }
    mesh.levels.push_back(std::move(level));
  }
  return std::move(mesh);
}

// ---------------------------------------------------------------------------------------------
// The two merges

std::expected<MergedMesh, std::string> model(const CharacterAsset& set, std::uint64_t level) {
  if (level > 2) return std::unexpected(no_view_level(level));
  Build build(level);
  std::map<std::uint32_t, std::uint32_t> slot_of;  // material index -> slot
  for (std::size_t p = 0; p < set.parts.size(); ++p) {
    if (set.parts[p].kind != qm_assets::kPartModel) continue;
    const std::vector<std::uint32_t> table = add_part(build, set, p, 0.0f);
    const PartLevel drawn = set.part_level(p, level);
    for (std::uint32_t s = 0; s < drawn.submesh_count; ++s) {
      const CharacterSubmeshRecord sub = set.submeshes[std::size_t{drawn.first_submesh} + s];
      auto found = slot_of.find(sub.material);
      if (found == slot_of.end()) {
        found =
            slot_of.emplace(sub.material, build.add_slot(gpu_material(set.materials[sub.material])))
                .first;
      }
      add_to_slot(build, set, sub, table, found->second, [](std::uint32_t) {});
    }
    add_depth(build, set, p, table, [&](const CharacterSubmeshRecord& sub) -> std::optional<bool> {
      const CharacterMaterialRecord m = set.materials[sub.material];
      if (!casts_shadow(m)) return std::nullopt;
      return double_sided(m.flags());
    });
  }
  if (build.mesh.vertices.empty()) return std::unexpected("the model has no part");
  return finish(std::move(build), set);
}

std::expected<MergedMesh, std::string> outfit(const CharacterAsset& set, const Outfit& look) {
  // 1. to 4.
  if (look.level > 2) return std::unexpected(no_view_level(look.level));
  const auto body = set.body(look.body);
  if (!body) return std::unexpected(fmt::format("no body {}", look.body));
  const float w = body->value;
  std::map<std::string_view, const WornGarment*> garments;  // a later one of a name wins
  for (const WornGarment& g : look.garments) garments[g.garment] = &g;
  std::set<std::string, std::less<>> worn;
  for (const auto& [name, garment] : garments) {
    if (!set.part(name)) return std::unexpected(fmt::format("no part for garment {}", name));
    worn.emplace(name);
  }
  std::set<std::string_view> hidden;
  for (const std::string_view region : set.hidden_names(worn)) hidden.insert(region);
  // 5.
  const float strength = stubble_strength(look.stubble);
  const auto [fade_low, fade_high] = hair_fade(look.hair_fade);

  // 6. to 8. the parts shown, their slots and shadows
  Build build(look.level, look.portrait);
  MergedMesh& mesh = build.mesh;
  std::map<std::pair<std::uint32_t, std::optional<std::string_view>>, std::uint32_t> slot_of;
  enum class Fade : std::uint8_t { None, Hair, Stubble };
  std::vector<Fade> fades;  // by merged vertex; a later entry replaces an earlier one
  const auto text = [&](std::uint32_t index) { return set.strings.get(index); };
  for (std::size_t p = 0; p < set.parts.size(); ++p) {
    const PartRecord part = set.parts[p];
    if (part.body_name() != qm_assets::kNoString && text(part.body_name()) != look.body) continue;
    const std::optional<std::string_view> name = text(part.name);
    const bool stubble_part =
        part.kind == qm_assets::kPartFacialHair && text(part.tag()) == "stubble";
    bool shown = false;
    switch (part.kind) {
      case qm_assets::kPartBodyRegion: {
        const auto region = text(part.region_name());
        shown = !region || !hidden.contains(*region);
        break;
      }
      case qm_assets::kPartHair: shown = name && look.hair == *name; break;
      case qm_assets::kPartFacialHair:
        shown =
            name ? look.moustache == *name || look.beard == *name : stubble_part && strength > 0;
        break;
      case qm_assets::kPartGarment: shown = name && worn.contains(*name); break;
      case qm_assets::kPartPortrait: shown = look.portrait; break;
      default: break;
    }
    if (!shown) continue;

    const WornGarment* garment = nullptr;
    if (name) {
      if (const auto found = garments.find(*name); found != garments.end()) {
        garment = found->second;
      }
    }
    const std::optional<std::string_view> garment_key =
        garment ? std::optional<std::string_view>(garment->garment) : std::nullopt;
    const std::vector<std::uint32_t> table = add_part(build, set, p, w);
    const PartLevel drawn = set.part_level(p, look.level);
    for (std::uint32_t s = 0; s < drawn.submesh_count; ++s) {
      const CharacterSubmeshRecord sub = set.submeshes[std::size_t{drawn.first_submesh} + s];
      const CharacterMaterialRecord record = set.materials[sub.material];
      const std::uint32_t character = record.character_flags();
      auto found = slot_of.find({sub.material, garment_key});
      if (found == slot_of.end()) {
        GpuMaterial m = gpu_material(record);
        // Tint: the skin, the hair colour by material name, or the garment's colour of it.
        std::optional<Rgb> tint;
        bool garment_colour = false;
        if ((character & qm_assets::kCharacterSkinTinted) != 0) {
          tint = look.skin;
        } else if (const auto material = text(record.material_name())) {
          if (*material == "hair" || *material == "brows" || *material == "facial_hair") {
            tint = look.hair_colour;
          } else if (garment != nullptr) {
            for (const MaterialColour& c : garment->colours) {
              if (c.material == *material) {
                tint = c.colour;
                garment_colour = true;
                break;
              }
            }
          }
        }
        if (tint) {
          m.base_colour = {1.0f, 1.0f, 1.0f, m.base_colour[3]};
          const std::uint32_t packed = rgba8(*tint);
          auto& table_colours = mesh.colour_table;
          auto at = std::find(table_colours.begin(), table_colours.end(), packed);
          if (at == table_colours.end()) at = table_colours.insert(table_colours.end(), packed);
          m.tint_key = static_cast<std::uint32_t>(at - table_colours.begin()) + 1;
          m.flags = garment_colour ? m.flags | MATERIAL_REFERENCE_COLOUR
                                   : m.flags & ~MATERIAL_REFERENCE_COLOUR;
        }
        if ((character & kCutoutBits) != 0) {
          m.alpha_mode = qm_assets::kAlphaMask;
          m.alpha_cutoff = 0.5f;
        }
        if ((character & qm_assets::kCharacterAlphaFactor) != 0) {
          m.base_colour[3] *= record.alpha_factor();
        }
        found = slot_of.emplace(std::pair{sub.material, garment_key}, build.add_slot(m)).first;
      }
      const Fade fade = (character & kFadeBits) == 0 ? Fade::None
                        : stubble_part               ? Fade::Stubble
                                                     : Fade::Hair;
      add_to_slot(build, set, sub, table, found->second, [&](std::uint32_t v) {
        if (fade == Fade::None) return;
        if (fades.size() <= v) fades.resize(mesh.vertices.size(), Fade::None);
        fades[v] = fade;
      });
    }
    add_depth(build, set, p, table, [&](const CharacterSubmeshRecord& sub) -> std::optional<bool> {
      if (const auto found = slot_of.find({sub.material, garment_key}); found != slot_of.end()) {
        const GpuMaterial& m = mesh.materials[found->second];
        if (!casts_shadow(m)) return std::nullopt;
        return double_sided(m.flags);
      }
      const CharacterMaterialRecord m = set.materials[sub.material];
      if (!casts_shadow(m) || (m.character_flags() & kCutoutBits) != 0) return std::nullopt;
      return double_sided(m.flags());
    });
  }
  if (mesh.vertices.empty()) return std::unexpected("the outfit shows no part");

  // 10. fades, on the colour's alpha
  for (std::size_t v = 0; v < fades.size(); ++v) {
    if (fades[v] == Fade::None) continue;
    auto& alpha = mesh.colours[v][3];
    const float a = static_cast<float>(alpha) / 65535.0f;
    float result = 0;
    if (fades[v] == Fade::Stubble) {
      result = strength * smooth_step(std::min(a, 1.0f));
    } else {
      result = smooth_step(std::clamp((a - fade_low) / (fade_high - fade_low), 0.0f, 1.0f));
    }
    alpha = static_cast<std::uint16_t>(std::clamp(std::round(result * 65535.0f), 0.0f, 65535.0f));
  }
  // 11.
  return finish(std::move(build), set);
}

// ---------------------------------------------------------------------------------------------
// Invariants

std::expected<void, std::string> check(const MergedMesh& mesh) {
  const auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  const std::size_t n = mesh.vertices.size();
  if (mesh.colours.size() != n || mesh.slots.size() != n) {
    return fail(fmt::format("{} vertices, {} colours and {} slots", n, mesh.colours.size(),
                            mesh.slots.size()));
  }
  if (!mesh.sources.empty() && mesh.sources.size() != n) {
    return fail(fmt::format("{} sources for {} vertices", mesh.sources.size(), n));
  }
  const std::size_t materials = mesh.materials.size();
  // A mesh without materials draws nothing; its vertices keep slot 0.
  const std::size_t slot_bound = std::max<std::size_t>(materials, 1);
  for (std::size_t v = 0; v < n; ++v) {
    if (mesh.slots[v] >= slot_bound) {
      return fail(
          fmt::format("vertex {} has slot {} of {} materials", v, mesh.slots[v], materials));
    }
  }
  for (std::size_t i = 0; i < mesh.indices.size(); ++i) {
    if (mesh.indices[i] >= n) {
      return fail(fmt::format("index {} names vertex {} of {}", i, mesh.indices[i], n));
    }
  }
  // The runs lie end to end: the draw ranges', then each level's.
  std::uint64_t at = 0;
  const auto run = [&](const DrawRange& r,
                       std::string_view what) -> std::expected<void, std::string> {
    if (r.first_index != at) {
      return fail(fmt::format("{} starts at index {}, not {}", what, r.first_index, at));
    }
    if (r.material >= materials) {
      return fail(fmt::format("{} has material {} of {}", what, r.material, materials));
    }
    at += r.index_count;
    if (at > mesh.indices.size()) return fail(fmt::format("{} runs past the indices", what));
    return {};
  };
  std::optional<std::pair<std::uint32_t, bool>> previous;
  for (std::size_t i = 0; i < mesh.ranges.size(); ++i) {
    const DrawRange& r = mesh.ranges[i];
    if (auto ok = run(r, fmt::format("draw range {}", i)); !ok) return ok;
    const GpuMaterial& m = mesh.materials[r.material];
    const std::pair<std::uint32_t, bool> group{pipeline_class(m), double_sided(m.flags)};
    if (previous && !(*previous < group)) {
      return fail(fmt::format("draw range {} is out of its pipeline order", i));
    }
    previous = group;
    for (std::uint32_t k = 0; k < r.index_count; ++k) {
      const GpuMaterial& own = mesh.materials[mesh.slots[mesh.indices[r.first_index + k]]];
      if (pipeline_class(own) != group.first || double_sided(own.flags) != group.second) {
        return fail(fmt::format("draw range {} names a vertex of another pipeline", i));
      }
    }
  }
  if (mesh.levels.empty() || mesh.levels.size() > 3) {
    return fail(fmt::format("{} depth-only levels", mesh.levels.size()));
  }
  for (std::size_t l = 0; l < mesh.levels.size(); ++l) {
    const DepthLevel& level = mesh.levels[l];
    if (level.ranges.size() != mesh.ranges.size()) {
      return fail(fmt::format("depth-only level {} has {} ranges for {} draw ranges", l,
                              level.ranges.size(), mesh.ranges.size()));
    }
    for (std::size_t i = 0; i < level.ranges.size(); ++i) {
      const DrawRange& r = level.ranges[i];
      if (auto ok = run(r, fmt::format("depth-only level {} range {}", l, i)); !ok) return ok;
      if (r.material != mesh.ranges[i].material) {
        return fail(fmt::format("depth-only level {} range {} has another material", l, i));
      }
      if (r.index_count > 0 && !casts_shadow(mesh.materials[r.material])) {
        return fail(
            fmt::format("depth-only level {} range {} draws a material without shadow", l, i));
      }
    }
  }
  if (at != mesh.indices.size()) {
    return fail(fmt::format("{} indices, {} of them in runs", mesh.indices.size(), at));
  }
  for (std::size_t s = 0; s < materials; ++s) {
    const GpuMaterial& m = mesh.materials[s];
    if (m.tint_key > mesh.colour_table.size()) {
      return fail(fmt::format("material {} has tint key {} of {} colours", s, m.tint_key,
                              mesh.colour_table.size()));
    }
    if (m.base_texture != NO_TEXTURE) return fail(fmt::format("material {} is textured", s));
  }
  for (std::size_t a = 0; a < 3; ++a) {
    if (std::isnan(mesh.bounds.min[a]) || std::isnan(mesh.bounds.max[a])) {
      return fail("the bounds are NaN");
    }
  }
  return {};
}

}  // namespace qm_render::characters::merge
