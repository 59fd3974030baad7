/*
 * Reads the per-area selection files the cooker writes, and resolves a name to exactly one of
 * them. read loads a file with a size cap, refuses bytes that are not UTF-8 and parses the JSON
 * through from_json and read_selection. find first tries the file that selection::path derives
 * from the name. Failing that, for a name without a colon, it reads every ".json" file in the
 * selections folder and keeps those whose area's text after the last colon equals the name. No
 * match, or more than one, fails with a message; shell_word quotes the name inside the suggested
 * cook command.
 */
#include "assets/selection.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "assets/utf8.hpp"

namespace qm_assets {

namespace json = qm::json;

namespace {

constexpr std::string_view kSelectionsFolder = "selections";

json::Result<CookedSelection> read_selection(const json::Value& value) {
  // QM_TRY returns the first failure at once, so a missing or mistyped field stops the read.
  auto record = QM_TRY(json::Record::open(value, "CookedSelection", {"area", "assets"}));
  CookedSelection selection;
  QM_TRY(record.read("area", selection.area));
  QM_TRY(record.read("assets", selection.assets));
  return selection;
}

// The name as one argument of a POSIX shell command line, quoted only when it must be.
std::string shell_word(std::string_view word) {
  // An empty word is never plain: it falls through and becomes the quoted ''.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_./:@%+=,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so the quoting is closed, an escaped
      // quote is added and the quoting reopens: "it's" becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted += '\'';
  return quoted;
}

// The text after the area's last colon, when it has one.
bool short_name_is(std::string_view area, std::string_view name) {
  const auto colon = area.rfind(':');
  // "world:dock" matches "dock"; an area with no colon matches no name at all.
  return colon != std::string_view::npos && area.substr(colon + 1) == name;
}

}  // namespace

json::Result<CookedSelection> CookedSelection::from_json(std::string_view text) {
  return json::read_document(text, read_selection);
}

AssetResult<CookedSelection> CookedSelection::read(const std::filesystem::path& path) {
  auto bytes = AlignedBytes::read_file(path, kMaxListingBytes);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  if (utf8::check(bytes->bytes())) {
    return std::unexpected(AssetError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                          "stream did not contain valid UTF-8"));
  }
  // The view borrows the buffer in `bytes`, which lives until this function returns, after parsing
  // is done.
  const std::string_view text(reinterpret_cast<const char*>(bytes->bytes().data()), bytes->size());
  auto selection = from_json(text);
  if (!selection)
    return asset_fail(fmt::format("{}: {}", path.string(), selection.error().to_string()));
  return std::move(*selection);
}

AssetResult<CookedSelection> CookedSelection::find(const std::filesystem::path& cooked,
                                                   std::string_view name) {
  const std::filesystem::path own = selection::path(cooked, name);
  std::error_code status_error;
  // A failed status check is kept in status_error and only sends the lookup on to the folder
  // search. Since '/', ':' and '\' all become '-', several names can share one file, and its area
  // is taken whatever it says.
  if (std::filesystem::is_regular_file(own, status_error)) return read(own);

  std::vector<CookedSelection> matches;
  // A name with a colon that has no file of its own is not searched for and goes straight to the
  // "nothing is cooked" failure.
  if (name.find(':') == std::string_view::npos) {
    std::error_code error;
    std::filesystem::directory_iterator entries(cooked / kSelectionsFolder, error);
    // A folder that cannot be listed is searched no further: nothing is cooked there.
    if (!error) {
      for (const std::filesystem::directory_iterator end; entries != end;
           entries.increment(error)) {
        // Both checks are needed: a failed increment is caught here when the loop goes on, and
        // after the loop when it ends the loop.
        if (error) return std::unexpected(AssetError::io(error));
        const std::filesystem::path& file = entries->path();
        if (file.extension() != ".json") continue;
        auto selection = read(file);
        if (!selection) return std::unexpected(std::move(selection).error());
        if (short_name_is(selection->area, name)) matches.push_back(std::move(*selection));
      }
      if (error) return std::unexpected(AssetError::io(error));
    }
  }

  if (matches.empty()) {
    return asset_fail(fmt::format("nothing is cooked for {} in {}; run qm-cooker cook --area {}",
                                  name, cooked.string(), shell_word(name)));
  }
  if (matches.size() > 1) {
    std::string areas;
    for (const auto& match : matches) areas += (areas.empty() ? "" : ", ") + match.area;
    return asset_fail(fmt::format("{} names more than one cooked area: {}", name, areas));
  }
  return std::move(matches.front());
}

namespace selection {

std::filesystem::path path(const std::filesystem::path& cooked, std::string_view name) {
  std::string file(name);
  // For example, "world:dock" becomes "selections/world-dock.json" under the cooked folder.
  std::replace_if(
      file.begin(), file.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; }, '-');
  file += ".json";
  return cooked / kSelectionsFolder / file;
}

}  // namespace selection

}  // namespace qm_assets
