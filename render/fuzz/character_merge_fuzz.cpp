// The merge trusts a character set that passed its validation, and catalogue texts reach it
// through looks. Any set that parses must merge (or fail with a message) for every model level
// and every outfit its own names can make, and every mesh must keep the merged mesh's rules;
// any catalogue look must give an outfit or a message.
//
// Input: a little-endian u32 n, then n bytes of a character container, then (optionally) the
// bytes of a catalogue container.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/catalogue.hpp"
#include "assets/character.hpp"
#include "assets/container.hpp"
#include "render/characters/look.hpp"
#include "render/characters/merge.hpp"

namespace {

using namespace qm_assets;
using namespace qm_render::characters;

// Catalogue runs copy what they name, so a large catalogue can multiply into a large output.
constexpr std::size_t kMaxCatalogueBytes = 4096;
constexpr std::size_t kMaxNames = 8;

void require(bool ok, std::string_view what) {
  if (!ok) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
  }
}

void keeps_rules(const std::expected<merge::MergedMesh, std::string>& mesh) {
  if (!mesh) {
    require(!mesh.error().empty(), "a merge failed without a message");
    return;
  }
  const auto kept = merge::check(*mesh);
  require(kept.has_value(), kept ? std::string_view() : kept.error());
}

// Equal meshes, with floats compared by their bits (a NaN position equals itself here).
bool same(const merge::MergedMesh& a, const merge::MergedMesh& b) {
  const auto bytes_equal = [](const auto& x, const auto& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(x[0])) == 0);
  };
  return bytes_equal(a.vertices, b.vertices) && a.colours == b.colours && a.slots == b.slots &&
         a.indices == b.indices && a.ranges == b.ranges && bytes_equal(a.materials, b.materials) &&
         a.colour_table == b.colour_table && a.sources == b.sources;
}

std::optional<CookedContainer> container_of(std::span<const std::byte> bytes) {
  auto container = CookedContainer::parse(AlignedBytes::copy_from(bytes));
  if (!container) return std::nullopt;
  return std::move(*container);
}

// The set's own names of parts of `kind`, and of its bodies and materials.
std::vector<std::string> part_names(const CharacterAsset& set, std::uint32_t kind) {
  std::vector<std::string> out;
  for (const PartRecord part : set.parts) {
    if (out.size() == kMaxNames) break;
    if (part.kind != kind) continue;
    if (const auto name = set.strings.get(part.name)) out.emplace_back(*name);
  }
  return out;
}

void merge_outfits(const CharacterAsset& set) {
  std::vector<std::string> bodies;
  for (const BodyRecord body : set.bodies) {
    if (bodies.size() == 2) break;
    if (const auto name = set.strings.get(body.key)) bodies.emplace_back(*name);
  }
  bodies.emplace_back("no such body");
  std::vector<std::string> materials;
  for (const CharacterMaterialRecord m : set.materials) {
    if (materials.size() == kMaxNames) break;
    if (const auto name = set.strings.get(m.material_name())) materials.emplace_back(*name);
  }
  const auto hairs = part_names(set, kPartHair);
  const auto facial = part_names(set, kPartFacialHair);
  const auto garments = part_names(set, kPartGarment);
  const char* fades[] = {"full", "low", "mid", "skin"};
  const char* stubbles[] = {"none", "light", "shadow", "heavy"};
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    for (std::uint64_t level = 0; level <= 3; ++level) {
      Outfit outfit{
          .body = bodies[b],
          .skin = {200, 150, 100},
          .hair_colour = {20, 10, 5},
          .hair = hairs.empty() ? std::nullopt : std::optional(hairs[level % hairs.size()]),
          .hair_fade = fades[level],
          .stubble = stubbles[(level + b) % 4],
          .moustache = facial.empty() ? std::nullopt : std::optional(facial.front()),
          .beard = facial.empty() ? std::nullopt : std::optional(facial.back()),
          .garments = {},
          .level = level,
          .portrait = (level + b) % 2 == 1};
      for (std::size_t g = 0; g < garments.size(); ++g) {
        WornGarment worn{.garment = garments[g], .colours = {}};
        for (std::size_t m = 0; m < materials.size(); ++m) {
          const auto shade = static_cast<std::uint8_t>(37 * (g + m) + level);
          worn.colours.push_back({materials[m], {shade, static_cast<std::uint8_t>(g), 7}});
        }
        outfit.garments.push_back(std::move(worn));
      }
      const auto mesh = merge::outfit(set, outfit);
      keeps_rules(mesh);
      require(level <= 2 || !mesh, "level 3 merged");
      if (mesh && level == 0 && b == 0) {
        const auto again = merge::outfit(set, outfit);
        require(again && same(*again, *mesh), "a merge differs from itself");
      }
    }
  }
}

void dress_from_catalogue(const CharacterAsset& set, std::span<const std::byte> bytes) {
  if (bytes.empty() || bytes.size() > kMaxCatalogueBytes) return;
  const auto container = container_of(bytes);
  if (!container) return;
  const auto catalogue = CatalogueAsset::parse(*container);
  if (!catalogue) return;
  const look::Wardrobe wardrobe = look::id_maps(*catalogue);
  for (const char* kind : {"skin", "hairColour", "hairFade", "stubble"}) {
    const auto options = look::options_of(wardrobe, kind);
    for (std::size_t i = 1; i < options.size(); ++i) {
      require(options[i - 1] <= options[i], "options out of order");
    }
  }
  std::size_t looks = 0;
  for (const Npc& npc : catalogue->npcs) {
    const auto* by_look = std::get_if<NpcForm::ByLook>(&npc.form.value);
    if (by_look == nullptr) continue;
    if (++looks > kMaxNames) break;
    auto outfit = look::read(wardrobe, by_look->look, npc.equipment);
    if (!outfit) {
      require(!outfit.error().empty(), "a look failed without a message");
      continue;
    }
    require(outfit->level == 0 && !outfit->portrait, "a look read at another level");
    for (std::uint64_t level = 0; level <= 2; ++level) {
      outfit->level = level;
      outfit->portrait = level == 1;
      keeps_rules(merge::outfit(set, *outfit));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
  const std::size_t n =
      std::min<std::size_t>(std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 |
                                std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 24,
                            size - 4);
  const auto container = container_of(input.subspan(4, n));
  if (!container) return 0;
  const auto set = CharacterAsset::parse(*container);
  if (!set) return 0;
  for (std::uint64_t level = 0; level <= 3; ++level) {
    const auto mesh = merge::model(*set, level);
    keeps_rules(mesh);
    require(level <= 2 || !mesh, "level 3 merged");
  }
  merge_outfits(*set);
  dress_from_catalogue(*set, input.subspan(4 + n));
  return 0;
}
