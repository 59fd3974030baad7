// The example scripts shipped in tools/capture_run/examples, each run by the built
// qm-capture-run as its first lines tell a user to: against the qm-cooked-fixture folder they
// name, under Xvfb on llvmpipe. Each must end with status 0, write the stills it promises and
// say so, and trace the scene it names; so an example never rots unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "render/capture/script_file.hpp"
#include "tools/capture_run/tests/tool_run.hpp"
#include "tools/cooked/characters.hpp"
#include "tools/cooked/fixtures.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_capture_run {
namespace {

using namespace qm_capture_run::testing;
using qm_render::capture::testing::listing;

const fs::path kExamples = QM_CAPTURE_RUN_EXAMPLES_DIR;

struct Example {
  const char* file;
  const char* fixture;             // the qm-cooked-fixture folder it runs against; empty: none
  const char* scene;               // the trace's scene name
  std::vector<std::string> snaps;  // run with --snaps: the stills it writes; else --stills
};

// Test names and failures show the file.
void PrintTo(const Example& e, std::ostream* os) { *os << e.file; }

const std::vector<Example>& examples() {
  static const std::vector<Example> table = {
      {"cooked.ron", "sample", "cooked", {}},
      {"crowd.ron", "characters", "crowd", {}},
      {"isle.ron", "grid", "space", {"day.png", "night.png"}},
      {"lineup.ron", "characters", "lineup", {}},
      {"stress.ron", "", "stress", {}},
      {"yard.ron", "sample", "region", {}},
  };
  return table;
}

// The folder qm-cooked-fixture writes for `fixture`.
qm_cooked::CookedFolder fixture_folder(std::string_view fixture) {
  if (fixture == "sample") return qm_cooked::sample_tool_folder();
  if (fixture == "grid") return qm_cooked::grid_cooked_folder();
  if (fixture == "characters") return qm_cooked::characters_tool_folder(false);
  ADD_FAILURE() << "no fixture " << fixture;
  return {};
}

TEST(Examples, EachIsListedReadsAndNamesItsFixtureAndCommand) {
  std::vector<std::string> listed;
  for (const Example& e : examples()) listed.emplace_back(e.file);
  std::vector<std::string> shipped;
  for (const std::string& name : listing(kExamples)) {
    if (name.ends_with(".ron")) shipped.push_back(name);
  }
  EXPECT_EQ(shipped, listed) << "a new example needs its row here";

  for (const Example& e : examples()) {
    SCOPED_TRACE(e.file);
    const auto script = qm_render::capture::read_script_file(kExamples / e.file);
    ASSERT_TRUE(script) << script.error().to_string();
    EXPECT_EQ(qm_render::capture::trace_scene(script->scene).name, e.scene);
    const std::string text = read_file(kExamples / e.file);
    const std::string output = e.snaps.empty() ? "--stills" : "--snaps";
    if (*e.fixture != '\0') {
      EXPECT_NE(text.find(fmt::format("//   qm-cooked-fixture {} /tmp/{}\n", e.fixture, e.fixture)),
                std::string::npos);
      EXPECT_NE(text.find(fmt::format("//   qm-capture-run {} --cooked /tmp/{} {} /tmp/", e.file,
                                      e.fixture, output)),
                std::string::npos);
    } else {
      EXPECT_NE(text.find(fmt::format("//   qm-capture-run {} {} /tmp/", e.file, output)),
                std::string::npos);
    }
  }
}

// The number of distinct colours among every fourth pixel of every fourth row.
std::size_t colours(const Image& image) {
  std::set<std::array<std::uint8_t, 4>> seen;
  for (std::uint32_t y = 0; y < image.height; y += 4) {
    for (std::uint32_t x = 0; x < image.width; x += 4) seen.insert(image.at(x, y));
  }
  return seen.size();
}

double mean_luma(const Image& image) {
  double sum = 0;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const auto p = image.at(x, y);
      sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    }
  }
  return sum / (static_cast<double>(image.width) * image.height);
}

class ExampleRun : public CaptureRunOnScreen, public ::testing::WithParamInterface<Example> {};

TEST_P(ExampleRun, RunsAgainstItsFixture) {
  const Example& e = GetParam();
  const fs::path d = dir_.path();
  std::vector<std::string> args = {(kExamples / e.file).string()};
  if (*e.fixture != '\0') {
    qm_cooked::write_cooked_folder(d / "cooked", fixture_folder(e.fixture));
    args.insert(args.end(), {"--cooked", (d / "cooked").string()});
  }
  const fs::path out = d / "out";
  args.insert(args.end(), {e.snaps.empty() ? "--stills" : "--snaps", out.string(), "--trace",
                           (d / "trace.json").string()});
  const ToolRun run = run_tool(d, args);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find(" ERROR "), std::string::npos) << run.out;

  const nlohmann::json trace = nlohmann::json::parse(read_file(d / "trace.json"));
  EXPECT_EQ(trace["scene"]["name"], e.scene);
  EXPECT_EQ(trace["complete"], true);
  const std::vector<std::string> stills = listing(out);
  if (e.snaps.empty()) {
    EXPECT_EQ(stills.size(), trace["steps"].get<std::size_t>());
  } else {
    EXPECT_EQ(stills, e.snaps);
  }
  EXPECT_NE(run.out.find(fmt::format("wrote {} stills to {}\nwrote the trace {}\n", stills.size(),
                                     out.string(), (d / "trace.json").string())),
            std::string::npos)
      << run.out;

  std::vector<Image> images;
  for (const std::string& name : stills) {
    auto image = read_png(out / name);
    ASSERT_TRUE(image) << name;
    // Something is drawn: far more shades than a clear colour and a sky.
    EXPECT_GT(colours(*image), 40U) << name;
    images.push_back(std::move(*image));
  }
  if (e.snaps.size() == 2) {
    // The isle by day and at night.
    EXPECT_GT(mean_luma(images[0]), 2 * mean_luma(images[1]));
  }
}

INSTANTIATE_TEST_SUITE_P(Scripts, ExampleRun, ::testing::ValuesIn(examples()),
                         [](const ::testing::TestParamInfo<Example>& example) {
                           std::string name = example.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace qm_capture_run
