#include "tools/cooked/fixture_tool.hpp"

#include "tools/cooked/characters.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_cooked {

namespace {

struct Fixture {
  std::string_view name;
  std::string_view summary;
  // Writes the folder into the directory and gives the lines to print.
  std::function<std::string(const std::filesystem::path&)> write;
};

// The key of a streamed space's region ("isle" of "region:isle-0302"), as space discovery reads
// the names; none for any other name.
std::optional<std::string> space_key(std::string_view name) {
  constexpr std::string_view kPrefix = "region:";
  if (!name.starts_with(kPrefix)) return std::nullopt;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 6 || name[name.size() - 5] != '-') return std::nullopt;
  for (char c : name.substr(name.size() - 4))
    if (c < '0' || c > '9') return std::nullopt;
  return std::string(name.substr(0, name.size() - 5));
}

// `"a" or "b" or "c"`.
std::string alternatives(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "\"" : " or \"") + name + "\"";
  return text;
}

// What a capture script writes to name the folder's scenes, one line a field: an area by the
// short name after its selection's last colon ("test" of "world:test"), a region by its asset
// name, a space by its regions' key.
std::string script_names(const CookedFolder& folder) {
  std::vector<std::string> areas;
  for (const CookedSelectionSpec& selection : folder.selections) {
    const auto colon = selection.area.rfind(':');
    areas.push_back(colon == std::string::npos ? selection.area : selection.area.substr(colon + 1));
  }
  std::vector<std::string> regions;
  std::vector<std::string> spaces;
  for (const CookedAsset& asset : folder.assets) {
    if (asset.kind != "region") continue;
    if (auto key = space_key(asset.name)) {
      if (std::ranges::find(spaces, *key) == spaces.end()) spaces.push_back(*key);
    } else {
      regions.push_back(asset.name);
    }
  }
  std::string text;
  if (!areas.empty()) text += "  area: " + alternatives(areas) + "  (Cooked)\n";
  if (!regions.empty()) text += "  asset: " + alternatives(regions) + "  (Region, Crowd, Lineup)\n";
  if (!spaces.empty()) text += "  space: " + alternatives(spaces) + "  (Space)\n";
  return text.empty() ? text : "in a capture script:\n" + text;
}

// Writes `folder` and names what it wrote: "wrote the {what} folder: N assets", then the
// asset names, one a line, then what a script writes to name its scenes.
std::string write_listed(const std::filesystem::path& dir, std::string_view what,
                         const CookedFolder& folder) {
  write_cooked_folder(dir, folder);
  std::string text = fmt::format("wrote the {} folder: {} assets\n", what, folder.assets.size());
  for (const CookedAsset& asset : folder.assets) text += asset.name + "\n";
  return text + script_names(folder);
}

std::string write_grid(const std::filesystem::path& dir) {
  const GridSpec grid;
  const CookedFolder folder = grid_cooked_folder(grid);
  write_cooked_folder(dir, folder);
  return fmt::format("wrote the grid folder: space {}, {} by {} regions of {} units\n", grid.key,
                     grid.columns, grid.rows, grid.cell) +
         script_names(folder);
}

std::string write_sample(const std::filesystem::path& dir) {
  return write_listed(dir, "sample", sample_tool_folder());
}

std::string write_characters(const std::filesystem::path& dir) {
  return write_listed(dir, "characters", characters_tool_folder(false));
}

std::string write_bad_characters(const std::filesystem::path& dir) {
  return write_listed(dir, "characters-bad", characters_tool_folder(true));
}

const std::array<Fixture, 4>& fixtures() {
  static const std::array<Fixture, 4> table = {{
      {"sample",
       "every asset kind; the areas \"test\" and \"yard\" (a box on 16 by 16 m of ground, "
       "also the region \"region:yard\")",
       write_sample},
      {"grid", "the streamed space \"isle\": 4 by 4 regions of 16 units named region:isle-XXYY",
       write_grid},
      {"characters",
       "a character set of figures built of boxes that stand and walk, its catalogue, the model "
       "sets and the regions region:slope "
       "and region:flat, with the sample folder",
       write_characters},
      {"characters-bad",
       "the characters folder whose catalogue adds the skin sallow \"#12\" and the hair fade "
       "fade.long \"long\"",
       write_bad_characters},
  }};
  return table;
}

}  // namespace

std::string fixture_tool_usage() {
  std::string text =
      "usage: qm-cooked-fixture <fixture> DIR\n\n"
      "Writes a cooked folder into DIR and lists its assets and what a capture script writes to\n"
      "name its scenes: Cooked(area: \"test\"), Region(asset: \"region:yard\"),\n"
      "Space(space: \"isle\"). A run reads it with qm-capture-run SCRIPT --cooked DIR.\n\n"
      "fixtures:\n";
  for (const Fixture& f : fixtures()) text += fmt::format("  {:<14} {}\n", f.name, f.summary);
  text += "\n  -h, --help     print this and end\n";
  return text;
}

int fixture_tool(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (std::ranges::any_of(args, [](const std::string& a) { return a == "--help" || a == "-h"; })) {
    out << fixture_tool_usage();
    return 0;
  }
  // A folder is never an option-shaped word: "qm-cooked-fixture grid --out" must not make a
  // folder named "--out" (write "./-x" for a folder of that name).
  if (args.size() == 2 && args[1].starts_with('-')) {
    err << "qm-cooked-fixture: " << args[1] << " looks like an option, not a folder\n\n"
        << fixture_tool_usage();
    return 1;
  }
  if (args.size() != 2) {
    err << fixture_tool_usage();
    return 1;
  }
  const auto& table = fixtures();
  const auto fixture = std::ranges::find(table, args[0], &Fixture::name);
  if (fixture == table.end()) {
    std::string names;
    for (std::size_t i = 0; i < table.size(); ++i) {
      names += i == 0 ? "" : i + 1 == table.size() ? " and " : ", ";
      names += table[i].name;
    }
    err << fmt::format("qm-cooked-fixture: there is no fixture named {}; the fixtures are {}\n\n",
                       qm::utf8::escape_controls(args[0]), names)
        << fixture_tool_usage();
    return 1;
  }
  try {
    out << fixture->write(args[1]);
  } catch (const std::exception& e) {
    err << "qm-cooked-fixture: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace qm_cooked
