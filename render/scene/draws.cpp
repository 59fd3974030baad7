#include "render/scene/draws.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "base/assert.hpp"

#include <unicode/ustring.h>

namespace qm_render::scene {
namespace draws {
namespace {

constexpr std::array<std::string_view, 5> kKeys = {"leaf", "pod", "wood", "stone", "rock"};
// Lower-casing never joins characters, so a part of more code points than the longest key
// cannot become one.
constexpr std::size_t kLongestKey = 5;

}  // namespace

std::uint32_t name_key(std::string_view name) {
  const std::string_view part = name.substr(0, name.find('.'));
  // Plain lower-case ASCII needs no mapping.
  std::string lower;
  bool ascii = true;
  for (char c : part) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    if (part.size() > kLongestKey) return 0;
    for (char c : part)
      lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  } else {
    // Count code points first: a long part is no key, whatever it maps to.
    std::size_t points = 0;
    for (std::size_t i = 0; i < part.size(); ++i)
      points += (static_cast<unsigned char>(part[i]) & 0xC0) != 0x80;
    if (points > kLongestKey) return 0;
    std::array<UChar, 32> wide{};
    std::int32_t wide_length = 0;
    UErrorCode error = U_ZERO_ERROR;
    u_strFromUTF8WithSub(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length,
                         part.data(), static_cast<std::int32_t>(part.size()), 0xFFFD, nullptr,
                         &error);
    if (U_FAILURE(error)) return 0;
    std::array<UChar, 64> mapped{};
    const std::int32_t mapped_length =
        u_strToLower(mapped.data(), static_cast<std::int32_t>(mapped.size()), wide.data(),
                     wide_length, "", &error);
    if (U_FAILURE(error)) return 0;
    for (std::int32_t i = 0; i < mapped_length; ++i) {
      if (mapped[i] >= 0x80) return 0;  // every key is ASCII
      lower.push_back(static_cast<char>(mapped[i]));
    }
  }
  for (std::size_t k = 0; k < kKeys.size(); ++k)
    if (lower == kKeys[k]) return static_cast<std::uint32_t>(k + 1);
  return 0;
}

}  // namespace draws

PipelineClass material_class(const GpuMaterial& m, PipelineClass otherwise, bool unlit_instance) {
  if ((m.flags & MATERIAL_TERRAIN) != 0) return PipelineClass::Terrain;
  if (m.alpha_mode == 2) return PipelineClass::Blend;
  if (m.alpha_mode == 1) return PipelineClass::Cutout;
  if ((m.flags & MATERIAL_UNLIT) != 0 || unlit_instance) return PipelineClass::Unlit;
  return otherwise;
}

// ---------------------------------------------------------------------------------------------
// Building

void DrawList::classify(BatchMap& map, std::uint32_t i, const GpuInstance& instance,
                        const Geometry& geometry, std::span<const GpuMaterial> materials) {
  const MeshRow* row = geometry.row(instance.mesh);
  if (row == nullptr) return;
  const std::uint32_t submeshes = row->mesh.submesh_count;
  QM_ASSERT(row->ranges.size() >= submeshes, "mesh {} has {} ranges for {} submeshes",
            instance.mesh, row->ranges.size(), submeshes);
  for (std::uint32_t s = 0; s < submeshes; ++s) {
    const std::uint64_t m = std::uint64_t{instance.material_base} + row->ranges[s].material;
    if (m >= materials.size()) continue;
    const GpuMaterial& material = materials[m];
    const bool unlit = (instance.flags & instance_flags::UNLIT) != 0;
    BatchKey key;
    if ((instance.flags & instance_flags::VOID) != 0) {
      key = {PipelineClass::Void, false};
    } else {
      PipelineClass c;
      if ((instance.flags & instance_flags::DITHERED) != 0) {
        c = material_class(material, PipelineClass::Dithered, unlit);
      } else if ((instance.flags & instance_flags::CHARACTER) != 0) {
        c = material_class(material, PipelineClass::Opaque, unlit);
      } else {
        c = material_class(material, PipelineClass::Opaque, unlit);
        if (c == PipelineClass::Opaque && draws::canopy_key(material.tint_key))
          c = PipelineClass::Dithered;
      }
      key = {c, (material.flags & MATERIAL_DOUBLE_SIDED) != 0};
    }
    map[key].push_back(Candidate{.instance = i,
                                 .submesh = s,
                                 .material = static_cast<std::uint32_t>(m),
                                 .batch = 0,
                                 .key = 0});
  }
}

void DrawList::build(const BatchMap& map, std::span<const GpuInstance> instances,
                     const Geometry& geometry) {
  using Pair = std::pair<std::uint32_t, std::uint32_t>;  // (mesh, submesh)
  for (const auto& [key, entry] : map) {
    const auto b = static_cast<std::uint32_t>(batches_.size());
    const auto first_candidate = static_cast<std::uint32_t>(candidates_.size());
    const auto first_key = static_cast<std::uint32_t>(keys_.size());
    std::map<Pair, std::uint32_t> counts;  // candidates, then the pair's level-0 key
    for (const Candidate& c : entry) ++counts[{instances[c.instance].mesh, c.submesh}];
    std::uint32_t slots = 0;
    for (auto& [pair, count] : counts) {
      const auto [mesh, submesh] = pair;
      std::uint32_t span = 1;
      if (const MeshRow* row = geometry.row(mesh); row != nullptr && row->mesh.lod_count >= 2) {
        for (std::uint32_t l = row->mesh.lod_count - 1; l >= 1; --l) {
          const std::uint64_t index = std::uint64_t{l} * row->mesh.submesh_count + submesh;
          if (index < row->ranges.size() && row->ranges[index].index_count != 0) {
            span = l + 1;
            break;
          }
        }
      }
      slots += std::min(count, span);
      const auto level0 = static_cast<std::uint32_t>(keys_.size());
      for (std::uint32_t lod = 0; lod < span; ++lod)
        keys_.push_back(DrawKey{.mesh = mesh, .submesh = submesh, .lod = lod, .batch = b});
      count = level0;
    }
    for (Candidate c : entry) {
      const auto found = counts.find({instances[c.instance].mesh, c.submesh});
      QM_ASSERT(found != counts.end(), "no entry found for key");
      c.batch = b;
      c.key = found->second;
      candidates_.push_back(c);
    }
    batches_.push_back(DrawBatch{.double_sided = static_cast<std::uint8_t>(key.second ? 1 : 0),
                                 .pipeline_class = key.first,
                                 .first_candidate = first_candidate,
                                 .end_candidate = static_cast<std::uint32_t>(candidates_.size())});
    key_ranges_.push_back(IndexRange{first_key, static_cast<std::uint32_t>(keys_.size())});
    const std::uint32_t args_start = args_ranges_.empty() ? 0 : args_ranges_.back().end;
    args_ranges_.push_back(IndexRange{args_start, args_start + slots});
  }
  QM_ASSERT(batches_.size() <= MAX_BATCHES, "{} batches, past MAX_BATCHES", batches_.size());
}

DrawList DrawList::refresh(std::span<const GpuInstance> instances, const Geometry& geometry,
                           std::span<const GpuMaterial> materials) {
  BatchMap world, characters;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const bool character = (instances[i].flags & instance_flags::CHARACTER) != 0;
    classify(character ? characters : world, static_cast<std::uint32_t>(i), instances[i], geometry,
             materials);
  }
  DrawList list;
  list.build(world, instances, geometry);
  list.first_character_batch_ = static_cast<std::uint32_t>(list.batches_.size());
  list.build(characters, instances, geometry);
  return list;
}

void DrawList::prepare(std::span<const GpuInstance> instances,
                       const std::set<std::uint32_t>& characters, const Geometry& geometry,
                       std::span<const GpuMaterial> materials) {
  const std::uint32_t f = first_character_batch_;
  if (f < batches_.size()) {
    candidates_.resize(batches_[f].first_candidate);
    keys_.resize(key_ranges_[f].start);
  }
  batches_.resize(std::min<std::size_t>(batches_.size(), f));
  key_ranges_.resize(std::min<std::size_t>(key_ranges_.size(), f));
  args_ranges_.resize(std::min<std::size_t>(args_ranges_.size(), f));
  BatchMap map;
  for (const std::uint32_t i : characters) classify(map, i, instances[i], geometry, materials);
  build(map, instances, geometry);
}

std::pair<std::uint32_t, std::uint32_t> DrawList::character_start() const {
  if (first_character_batch_ < batches_.size())
    return {batches_[first_character_batch_].first_candidate,
            key_ranges_[first_character_batch_].start};
  return {static_cast<std::uint32_t>(candidates_.size()), static_cast<std::uint32_t>(keys_.size())};
}

// ---------------------------------------------------------------------------------------------
// Upload

std::expected<void, StoreError> DrawList::upload(StoreSink& stores, std::uint32_t first_candidate,
                                                 std::uint32_t first_key) const {
  const std::uint64_t candidates = candidates_.size();
  const std::uint64_t keys = keys_.size();
  if (auto grown = stores.ensure(StoreKind::CullCandidates, candidates * sizeof(Candidate)); !grown)
    return grown;
  if (first_candidate < candidates)
    stores.write_records(StoreKind::CullCandidates, first_candidate,
                         std::span<const Candidate>(candidates_).subspan(first_candidate));
  if (auto grown = stores.ensure(StoreKind::DrawKeys, keys * sizeof(DrawKey)); !grown) return grown;
  if (first_key < keys)
    stores.write_records(StoreKind::DrawKeys, first_key,
                         std::span<const DrawKey>(keys_).subspan(first_key));
  const std::pair<StoreKind, std::uint64_t> cull_stores[] = {
      {StoreKind::CullKeyTally, keys * 4},
      {StoreKind::IndirectArgs, std::uint64_t{args_slots()} * sizeof(IndexedArgs)},
      {StoreKind::Draws, candidates * sizeof(GpuDraw)},
      {StoreKind::CullPlacements, candidates * sizeof(Placement)},
  };
  for (const auto& [kind, bytes] : cull_stores)
    if (auto grown = stores.ensure(kind, bytes); !grown) return grown;
  return {};
}

std::array<std::uint32_t, MAX_BATCHES> DrawList::batch_starts(std::span<const IndexRange> ranges) {
  QM_ASSERT(ranges.size() <= MAX_BATCHES, "{} batches, past MAX_BATCHES", ranges.size());
  std::array<std::uint32_t, MAX_BATCHES> starts{};
  for (std::size_t i = 0; i < ranges.size(); ++i) starts[i] = ranges[i].start;
  return starts;
}

}  // namespace qm_render::scene
