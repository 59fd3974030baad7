#pragma once
// Cooked selections: for each area of the world, the asset names the cooking tool cooked
// for it, one JSON file per area in the cooked folder's "selections" folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "assets/container.hpp"
#include "base/json/json.hpp"

namespace qm_assets {

struct CookedSelection {
  std::string area;                 // the area's full name; may hold colons
  std::vector<std::string> assets;  // manifest asset names, in file order

  // Reads one selection file. A read failure, or content that is not UTF-8, is the I/O
  // case; a parse failure reads "{path}: {message}"; what AlignedBytes::read_file refuses (no
  // regular file, over kMaxListingBytes) is refused with its path.
  static AssetResult<CookedSelection> read(const std::filesystem::path& path);

  // The one selection that `name` denotes: the name's own file when it exists (whatever area
  // it holds); otherwise, for a name without a colon, the one file in "selections" whose area
  // ends in ":{name}". Every ".json" file is read in that search, so a broken one fails it.
  static AssetResult<CookedSelection> find(const std::filesystem::path& cooked,
                                           std::string_view name);

  static qm::json::Result<CookedSelection> from_json(std::string_view text);

  friend bool operator==(const CookedSelection&, const CookedSelection&) = default;
};

namespace selection {

// "{cooked}/selections/{name}.json", with every '/', ':' and '\' of the name made a '-'.
std::filesystem::path path(const std::filesystem::path& cooked, std::string_view name);

}  // namespace selection

}  // namespace qm_assets
