// The grid-space folder reads back through the asset readers, and the fixture tool writes it.
#include <algorithm>
#include <array>
#include <bit>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "assets/catalogue.hpp"
#include "assets/chunk.hpp"
#include "assets/manifest.hpp"
#include "assets/mesh.hpp"
#include "assets/selection.hpp"
#include "assets/texture.hpp"
#include "base/bytes.hpp"
#include "tools/cooked/fixture_tool.hpp"
#include "tools/cooked/grid.hpp"

namespace {

using namespace qm_assets;

std::filesystem::path scratch(const std::string& name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   (name + "_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                    "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// Reads the word-th signed 32-bit little-endian integer from the header's carried_0 bytes, 4 bytes
// per word, so word 1 is bytes 4 to 7. This test reads word 0 as the chunk's x origin and word 1
// as its z origin.
std::int32_t origin_word(const ChunkHeader& header, std::size_t word) {
  return qm::load_le<std::int32_t>(reinterpret_cast<const std::byte*>(header.carried_0.data()) +
                                   4 * word);
}

// Cooks the grid layout with a whole-space asset, writes it, then reads back every container by
// kind. Mesh and texture assets are checked lightly; every region gets its origin, heights and
// tables checked. Afterwards recooking one asset must change only that asset's hash and step the
// revision by one.
TEST(CookedFixtures, GridFolderReadsBack) {
  const auto dir = scratch("qm_grid_folder");
  qm_cooked::GridSpec layout;
  layout.whole_asset = "space:isle-whole";
  qm_cooked::CookedFolder folder = qm_cooked::grid_cooked_folder(layout);
  qm_cooked::write_cooked_folder(dir, folder);

  auto manifest = Manifest::load(dir);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  // 21 entries in all: the 16 grid regions, the one whole-space region named in the layout, and 4
  // other assets.
  EXPECT_EQ(manifest->assets.size(), 16u + 4u + 1u);
  EXPECT_EQ(*manifest::read_revision(dir), std::optional<std::string>("r1"));
  const qm_cooked::GridNames names = qm_cooked::grid_names(layout);

  std::vector<std::string> regions;
  for (const auto& [name, entry] : manifest->assets) {
    SCOPED_TRACE(name);
    auto container = CookedContainer::open(*manifest->path_of(dir, name));
    ASSERT_TRUE(container) << container.error().to_string();
    EXPECT_EQ(kind_name(container->kind()), entry.kind);
    if (entry.kind == "mesh") {
      auto mesh = MeshAsset::parse(*container);
      ASSERT_TRUE(mesh) << mesh.error().to_string();
      EXPECT_EQ(mesh->strings.get(mesh->materials[0].slots[0].texture), names.metal);
      continue;
    }
    if (entry.kind == "texture") {
      auto texture = TextureAsset::parse(*container);
      EXPECT_TRUE(texture) << texture.error().to_string();
      continue;
    }
    ASSERT_EQ(entry.kind, "region");
    // The whole-space region must stay under 256 KiB and each grid region under 20 KiB.
    EXPECT_LT(container->bytes().size(), name == "space:isle-whole" ? 256u * 1024 : 20u * 1024);
    auto region = RegionAsset::parse(*container);
    ASSERT_TRUE(region) << region.error().to_string();
    // The same container parses both as a region, for the heights, and as a chunk, for the tables,
    // so one file carries both.
    auto chunk = ChunkAsset::parse(*container);
    ASSERT_TRUE(chunk) << chunk.error().to_string();

    // The corner, from the name, is the chunk's origin, and the ramp runs through the samples.
    std::int32_t corner_x = 0, corner_z = 0;
    // The whole-space asset keeps corner (0, 0) and is not pushed into regions, and its tile count
    // is not fixed here.
    if (name != "space:isle-whole") {
      regions.push_back(name);
      // "region:isle-" is 12 characters, so the next two digits are x and the two after are y. For
      // example "region:isle-0302" gives x 3, y 2 and corner (48, 32).
      const int x = std::stoi(name.substr(12, 2)), y = std::stoi(name.substr(14, 2));
      corner_x = x * 16;
      corner_z = y * 16;
      EXPECT_EQ(chunk->header.tiles_x, 16u);
    }
    EXPECT_EQ(origin_word(chunk->header, 0), corner_x);
    EXPECT_EQ(origin_word(chunk->header, 1), corner_z);
    const RegionHeader& h = region->header;
    EXPECT_EQ(h.cells, chunk->header.tiles_x);
    // Checks three samples: the first one, the last column on row 3, and column 5 on the last row.
    // Heights are row-major with z as the row. A sample index minus the border gives the world
    // offset from the corner, so sample 0 sits border units before the corner.
    for (const auto& [sx, sz] : {std::pair{0u, 0u}, {h.samples - 1, 3u}, {5u, h.samples - 1}}) {
      EXPECT_FLOAT_EQ(region->heights[std::size_t{sz} * h.samples + sx],
                      qm_cooked::grid_height(layout, corner_x + double(sx) - h.border,
                                             corner_z + double(sz) - h.border));
    }

    // Every table the streamed world reads is there.
    EXPECT_EQ(chunk->strings.get(chunk->terrain_slots[0].texture), names.grass);
    EXPECT_EQ(chunk->strings.get(chunk->terrain_slots[1].texture), names.rock);
    // Each of the four pieces must parse as a full mesh on its own, fetched by index through
    // piece().
    ASSERT_EQ(chunk->pieces.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
      auto piece = chunk->piece(i);
      ASSERT_TRUE(piece);
      EXPECT_TRUE(MeshAsset::parse(*piece)) << i;
    }
    // storey_one counts instances in group 1. by_name counts instances that name the model through
    // the string table rather than pointing at a piece index, since their piece is kNoIndex.
    std::size_t storey_one = 0, by_name = 0;
    for (const InstanceRecord instance : chunk->instances) {
      storey_one += instance.group == 1;
      by_name += instance.piece == kNoIndex && chunk->strings.get(instance.name) == names.model;
    }
    EXPECT_EQ(storey_one, 9u);
    EXPECT_EQ(by_name, 2u);
    // The ground, last: piece 3 on the ramp, its corner at the ramp's height there.
    const InstanceRecord land = chunk->instances[chunk->instances.size() - 1];
    EXPECT_EQ(land.piece, 3u);
    // A 4 x 4 grid stretched over the region's side.
    EXPECT_EQ(land.transform[0] * 4, static_cast<float>(chunk->header.tiles_x));
    // Entries 4 and 6 raise y in step with x and z, scaled like the ground, so the flat 4 x 4
    // ground follows the ramp. Entry 7 lifts it to the ramp's height at the corner.
    EXPECT_EQ(land.transform[4], land.transform[0] * layout.slope_x);
    EXPECT_EQ(land.transform[6], land.transform[0] * layout.slope_z);
    EXPECT_EQ(land.transform[7], qm_cooked::grid_height(layout, corner_x, corner_z));
    ASSERT_EQ(chunk->cover.size(), 9u);
    EXPECT_EQ(chunk->cover[0].words[2], 1u);
    ASSERT_EQ(chunk->door_leaves.size(), 3u);
    // Door leaf d has kind d, for d from 0 to 2, and each leaf's instance uses piece 2.
    for (std::uint32_t d = 0; d < 3; ++d) {
      EXPECT_EQ(chunk->door_leaves[d].kind, d);
      EXPECT_EQ(chunk->instances[chunk->door_leaves[d].instance].piece, 2u);
    }
    EXPECT_EQ(chunk->strings.get(chunk->door_leaves[0].name), name + ":swing");
    EXPECT_EQ(chunk->header.min_water_indices, 6u);
    EXPECT_EQ(chunk->water_indices.size(), 12u);
    // These tables carry exactly one entry per tile.
    EXPECT_EQ(chunk->tile_sounds.size(), chunk->header.tile_count());
    EXPECT_EQ(chunk->drift_looks.size(), chunk->header.tile_count());
    EXPECT_EQ(chunk->surface_sounds.size(), 10u);
    EXPECT_EQ(chunk->emitters.size(), 1u);
    ASSERT_EQ(chunk->ambient_sources.size(), 1u);
    {
      // A plume the particles draw whole at any hour: words 3 to 7 are its kind, strength,
      // rise height, spread and day phases.
      const auto& words = chunk->ambient_sources[0].words;
      // Corners are multiples of 16, so this is the parity of x + y for the region. For example x
      // 1, y 2 gives (16 + 32) / 16 = 3, which is odd, so kind 1. The whole-space asset at (0, 0)
      // is even, so kind 0.
      const bool odd = ((corner_x + corner_z) / 16) % 2 != 0;
      EXPECT_EQ(words[3], odd ? 1u : 0u) << name;
      EXPECT_EQ(std::bit_cast<float>(words[4]), 6.0f);
      EXPECT_EQ(std::bit_cast<float>(words[5]), 3.0f);
      EXPECT_EQ(std::bit_cast<float>(words[6]), 0.5f);
      EXPECT_EQ(words[7], 15u);
      EXPECT_EQ(words[8], 0u);
      EXPECT_EQ(words[11], 0u);
    }
    EXPECT_EQ(chunk->lights.planes.size(), 2u);
    EXPECT_EQ(chunk->lights.sources.size(), 1u);
    EXPECT_EQ(chunk->lights.fittings.size(), 1u);
    EXPECT_EQ(chunk->lights.halos.size(), 1u);
    // to_owned expands the light cover to two entries per tile.
    EXPECT_EQ(chunk->lights.to_owned(chunk->header.tile_count()).cover.size(),
              2 * chunk->header.tile_count());
  }
  // Only grid regions are collected. The front and back checks hold only if manifest iteration
  // puts 0000 first and 0303 last.
  ASSERT_EQ(regions.size(), 16u);
  EXPECT_EQ(regions.front(), "region:isle-0000");
  EXPECT_EQ(regions.back(), "region:isle-0303");

  // A recook rewrites the one container and bumps the revision.
  const Manifest before = *manifest;
  // Replaces the model with a box of half size 2, so its bounds_max x becomes 2. Each recook
  // returns the new revision: r1 becomes r2, then r3.
  EXPECT_EQ(qm_cooked::recook_asset(dir, folder, names.model,
                                    qm_cooked::mesh_file(qm_cooked::box_mesh({.half_size = 2}))),
            "r2");
  EXPECT_EQ(*manifest::read_revision(dir), std::optional<std::string>("r2"));
  const Manifest after = *Manifest::load(dir);
  for (const auto& [name, entry] : after.assets) {
    EXPECT_EQ(entry.hash != before.assets.at(name).hash, name == names.model) << name;
  }
  auto model = CookedContainer::open(*after.path_of(dir, names.model));
  ASSERT_TRUE(model);
  EXPECT_FLOAT_EQ(MeshAsset::parse(*model)->header.bounds_max[0], 2.0f);
  EXPECT_EQ(qm_cooked::recook_asset(dir, folder, names.model, folder.assets.back().bytes), "r3");
  // An asset name the folder does not hold throws, even with empty bytes.
  EXPECT_THROW(qm_cooked::recook_asset(dir, folder, "mesh:none", {}), std::runtime_error);
  std::filesystem::remove_all(dir);
}

// The region is 5 x 5 samples, so it needs 25 heights. Height i is set to i, so heights[9] is row
// 1, column 4, which is 9. Dropping one height leaves 24, and region_file must throw.
TEST(CookedFixtures, SlopedRegionsTakeOneHeightPerSample) {
  qm_cooked::RegionSpec region = qm_cooked::sample_region(2, 1);  // 5 x 5 samples
  for (int i = 0; i < 25; ++i) region.heights.push_back(static_cast<float>(i));
  const auto container =
      qm_cooked::parse(qm_cooked::region_file(region, qm_cooked::sample_chunk()));
  const auto parsed = RegionAsset::parse(container);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->heights[9], 9.0f);
  region.heights.pop_back();
  EXPECT_THROW(qm_cooked::region_file(region, qm_cooked::sample_chunk()), std::runtime_error);
}

// Running the tool with "grid" and a folder exits 0, prints the layout summary and the script line
// on standard output, leaves standard error empty, and writes a manifest that holds the last
// region.
TEST(CookedFixtures, FixtureToolWritesTheGridFolder) {
  const auto dir = scratch("qm_fixture_tool");
  std::ostringstream out, err;
  const std::vector<std::string> args{"grid", dir.string()};
  EXPECT_EQ(qm_cooked::fixture_tool(args, out, err), 0);
  EXPECT_EQ(out.str(),
            "wrote the grid folder: space isle, 4 by 4 regions of 16 units\n"
            "in a capture script:\n"
            "  space: \"isle\"  (Space)\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(Manifest::load(dir)->assets.count("region:isle-0303"), 1u);
  std::filesystem::remove_all(dir);
}

// Besides the listing, this checks the yard region: a 16 x 16 chunk with a ground piece spanning
// 16 x 0 x 16 and a box from -1. The box instance stands at (8, 1, 8). With its minimum at -1, its
// bottom rests at height 0.
TEST(CookedFixtures, FixtureToolWritesTheSampleFolderWithTheYard) {
  const auto dir = scratch("qm_fixture_tool_sample");
  std::ostringstream out, err;
  const std::vector<std::string> args{"sample", dir.string()};
  ASSERT_EQ(qm_cooked::fixture_tool(args, out, err), 0) << err.str();
  EXPECT_EQ(out.str(),
            "wrote the sample folder: 6 assets\nmesh:lamp\ntexture:ground\nfont:test\n"
            "region:0_0\nregion:yard\nmesh:yard-box\n"
            "in a capture script:\n"
            "  area: \"test\" or \"yard\"  (Cooked)\n"
            "  asset: \"region:0_0\" or \"region:yard\"  (Region, Crowd, Lineup)\n");
  EXPECT_EQ(err.str(), "");
  const auto manifest = Manifest::load(dir);
  ASSERT_TRUE(manifest);
  for (const char* name : {"region:0_0", "region:yard", "mesh:yard-box", "mesh:lamp"})
    EXPECT_EQ(manifest->assets.count(name), 1u) << name;

  auto yard = CookedContainer::open(*manifest->path_of(dir, "region:yard"));
  ASSERT_TRUE(yard);
  auto chunk = ChunkAsset::parse(*yard);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->header.tiles_x, 16u);
  EXPECT_EQ(chunk->header.tiles_z, 16u);
  ASSERT_EQ(chunk->pieces.size(), 2u);
  auto ground = MeshAsset::parse(*chunk->piece(0));
  auto box = MeshAsset::parse(*chunk->piece(1));
  ASSERT_TRUE(ground && box);
  EXPECT_EQ(ground->header.bounds_max, (std::array<float, 3>{16, 0, 16}));
  EXPECT_EQ(box->header.bounds_min, (std::array<float, 3>{-1, -1, -1}));
  ASSERT_EQ(chunk->instances.size(), 2u);
  const InstanceRecord standing = chunk->instances[1];
  EXPECT_EQ(standing.piece, 1u);
  EXPECT_EQ(standing.flags & 1u, 1u);
  // Entries 3, 7 and 11 are the x, y and z translation of the instance's transform.
  EXPECT_EQ(
      (std::array<float, 3>{standing.transform[3], standing.transform[7], standing.transform[11]}),
      (std::array<float, 3>{8, 1, 8}));
  // The "yard" selection lists only the yard box, not the region itself.
  auto yard_selection = CookedSelection::find(dir, "yard");
  ASSERT_TRUE(yard_selection);
  EXPECT_EQ(yard_selection->assets, std::vector<std::string>{"mesh:yard-box"});
  std::filesystem::remove_all(dir);
}

// Both character folders hold the character assets and the sample folder; the bad one's
// catalogue has the two options no look can read beside the good ones.
TEST(CookedFixtures, FixtureToolWritesTheCharacterFolders) {
  using Options = std::vector<std::array<std::string, 3>>;
  // Each option is a triple of the three Appearance fields; has() compares all three.
  const Options good{{"skin", "pale", "#f0d0c0"}, {"skin", "dark", "#604030"}};
  const Options bad{{"skin", "sallow", "#12"}, {"hairFade", "fade.long", "long"}};
  // Runs the same checks for both fixtures. The bad options must be present only in
  // characters-bad, and the good ones in both.
  for (const std::string fixture : {"characters", "characters-bad"}) {
    SCOPED_TRACE(fixture);
    const auto dir = scratch("qm_fixture_tool_" + fixture);
    std::ostringstream out, err;
    const std::vector<std::string> args{fixture, dir.string()};
    ASSERT_EQ(qm_cooked::fixture_tool(args, out, err), 0) << err.str();
    EXPECT_EQ(err.str(), "");
    const auto manifest = Manifest::load(dir);
    ASSERT_TRUE(manifest) << manifest.error().to_string();
    const std::string text = out.str();
    // The first output line's count must equal the number of manifest entries, so the listing and
    // the folder agree.
    EXPECT_EQ(
        text.substr(0, text.find('\n')),
        "wrote the " + fixture + " folder: " + std::to_string(manifest->assets.size()) + " assets");
    for (const char* name : {"character:body-v2", "catalogue:world", "character:crew",
                             "region:slope", "region:flat", "region:yard", "mesh:lamp"}) {
      EXPECT_EQ(manifest->assets.count(name), 1u) << name;
      // Each expected asset must also appear on its own output line.
      EXPECT_NE(text.find(std::string("\n") + name + "\n"), std::string::npos) << name;
    }
    auto test_selection = CookedSelection::find(dir, "test");
    EXPECT_TRUE(test_selection) << "the sample folder's selection world:test";

    auto container = CookedContainer::open(*manifest->path_of(dir, "catalogue:world"));
    ASSERT_TRUE(container);
    const auto catalogue = CatalogueAsset::parse(*container);
    ASSERT_TRUE(catalogue) << catalogue.error().to_string();
    const auto has = [&](const std::array<std::string, 3>& o) {
      return std::ranges::find(catalogue->appearance, Appearance{o[0], o[1], o[2]}) !=
             catalogue->appearance.end();
    };
    for (const auto& o : good) EXPECT_TRUE(has(o)) << o[1];
    for (const auto& o : bad) EXPECT_EQ(has(o), fixture == "characters-bad") << o[1];
    std::filesystem::remove_all(dir);
  }
}

TEST(CookedFixtures, TheCharacterFolderHoldsASlopedAndAFlatRegion) {
  const auto dir = scratch("qm_fixture_tool_character_regions");
  std::ostringstream out, err;
  const std::vector<std::string> args{"characters", dir.string()};
  ASSERT_EQ(qm_cooked::fixture_tool(args, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("\ncharacter:statue\n"), std::string::npos);
  const auto manifest = Manifest::load(dir);
  ASSERT_TRUE(manifest);
  // The slope has height samples, 0.6 at its first inner sample; the flat region has none,
  // and ten floor tiles at y 0.5.
  auto slope = CookedContainer::open(*manifest->path_of(dir, "region:slope"));
  ASSERT_TRUE(slope);
  auto region = RegionAsset::parse(*slope);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->header.cells, 3u);
  // Index samples + 1 is row 1, column 1: the first sample inside the border.
  EXPECT_FLOAT_EQ(region->heights[std::size_t{region->header.samples} + 1], 0.6f);
  auto flat = CookedContainer::open(*manifest->path_of(dir, "region:flat"));
  ASSERT_TRUE(flat);
  // The flat region carries no height data at all, but it still parses as a chunk with ten
  // instances at y 0.5.
  EXPECT_FALSE(RegionAsset::present(*flat));
  auto chunk = ChunkAsset::parse(*flat);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->instances.size(), 10u);
  for (const auto& instance : chunk->instances) EXPECT_EQ(instance.transform[7], 0.5f);
  std::filesystem::remove_all(dir);
}

// An empty argument list, a fixture with no folder, or an extra word all exit 1. They print usage
// on standard error and nothing on standard output.
TEST(CookedFixtures, FixtureToolRefusesWhatItDoesNotKnow) {
  const std::vector<std::vector<std::string>> refused = {
      {}, {"grid"}, {"sample"}, {"grid", "dir", "--more"}};
  for (const auto& args : refused) {
    std::ostringstream out, err;
    EXPECT_EQ(qm_cooked::fixture_tool(args, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), qm_cooked::fixture_tool_usage());
  }
  // A fixture it does not know is named, with those it does.
  {
    std::ostringstream out, err;
    const std::vector<std::string> args{"meadow", "dir"};
    EXPECT_EQ(qm_cooked::fixture_tool(args, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(),
              "qm-cooked-fixture: there is no fixture named meadow; the fixtures are sample, grid, "
              "characters and characters-bad\n\n" +
                  qm_cooked::fixture_tool_usage());
    // The check is relative to the working directory: a refused run must create no folder.
    EXPECT_FALSE(std::filesystem::exists("dir"));
  }
  // A folder is never a word that looks like an option.
  {
    std::ostringstream out, err;
    const std::vector<std::string> args{"grid", "--out"};
    EXPECT_EQ(qm_cooked::fixture_tool(args, out, err), 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "qm-cooked-fixture: --out looks like an option, not a folder\n\n" +
                             qm_cooked::fixture_tool_usage());
    EXPECT_FALSE(std::filesystem::exists("--out"));
  }
  // The usage lists each fixture on its own indented line.
  EXPECT_NE(qm_cooked::fixture_tool_usage().find("\n  grid "), std::string::npos);
  EXPECT_NE(qm_cooked::fixture_tool_usage().find("\n  sample "), std::string::npos);
  EXPECT_NE(qm_cooked::fixture_tool_usage().find("\n  characters "), std::string::npos);
  EXPECT_NE(qm_cooked::fixture_tool_usage().find("\n  characters-bad "), std::string::npos);
}

// The help names what a script writes for the sample folder's areas, never the selection's full
// name, which a script cannot use.
TEST(CookedFixtures, FixtureToolHelpGoesToStandardOutput) {
  // A help flag wins anywhere in the arguments, even after a valid fixture and folder. It prints
  // usage on standard output and exits 0.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"grid", "dir", "--help"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(qm_cooked::fixture_tool(args, out, err), 0) << args[0];
    EXPECT_EQ(out.str(), qm_cooked::fixture_tool_usage());
    EXPECT_EQ(err.str(), "");
  }
  const std::string usage = qm_cooked::fixture_tool_usage();
  EXPECT_NE(usage.find("Cooked(area: \"test\")"), std::string::npos) << usage;
  EXPECT_NE(usage.find("the areas \"test\" and \"yard\""), std::string::npos) << usage;
  // No "world:" prefix may appear in the usage.
  EXPECT_EQ(usage.find("world:"), std::string::npos) << usage;
}

}  // namespace
