#include "tools/cooked/fixture_tool.hpp"

#include "tools/cooked/characters.hpp"

#include <array>
#include <exception>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string_view>

#include <fmt/format.h>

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

std::string write_grid(const std::filesystem::path& dir) {
  const GridSpec spec;
  write_cooked_folder(dir, grid_cooked_folder(spec));
  return fmt::format("wrote the grid folder: space {}, {} by {} regions of {} units\n", spec.key,
                     spec.columns, spec.rows, spec.cell);
}

// Writes `folder` and names what it wrote: "wrote the {what} folder: N assets", then the
// asset names, one a line.
std::string write_listed(const std::filesystem::path& dir, std::string_view what,
                         const CookedFolder& folder) {
  write_cooked_folder(dir, folder);
  std::string text = fmt::format("wrote the {} folder: {} assets\n", what, folder.assets.size());
  for (const CookedAsset& asset : folder.assets) text += asset.name + "\n";
  return text;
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
       "every asset kind, the selection world:test, and region:yard (a box on 16 by 16 m of "
       "ground) with the selection world:yard",
       write_sample},
      {"grid", "a streamed grid space: 4 by 4 regions of 16 units named region:isle-XXYY",
       write_grid},
      {"characters",
       "the dressable character set, its catalogue, the model sets and the regions region:slope "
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
  std::string text = "usage: qm-cooked-fixture <fixture> DIR\n\nfixtures:\n";
  for (const Fixture& f : fixtures()) text += fmt::format("  {:<14} {}\n", f.name, f.summary);
  return text;
}

int fixture_tool(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const Fixture* fixture = nullptr;
  if (args.size() == 2) {
    for (const Fixture& f : fixtures()) {
      if (f.name == args[0]) fixture = &f;
    }
  }
  if (fixture == nullptr) {
    err << fixture_tool_usage();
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
