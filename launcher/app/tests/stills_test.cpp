// The still of every preview state, taken by qm-launcher as a user runs it: one test per state
// (run side by side), all writing into one folder of the build tree that is kept for looking at.
// Colours are probed where the UI-tree harness lays out the same state at the still's size; and
// the road's refusals and its end before the still are run the same way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/tests/private_display.hpp"
#include "base/tests/scoped_env.hpp"
#include "launcher/app/tests/harness.hpp"
#include "launcher/preview/still.hpp"
#include "launcher/tests/process_support.hpp"
#include "launcher/tests/test_support.hpp"
#include "launcher/thumbs.hpp"
#include "launcher/window_setup.hpp"
#include "ui/tests/ui_probe.hpp"

namespace qm_launcher::testing {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::Spawned;

const fs::path kStills = QM_LAUNCHER_STILLS_DIR;
constexpr auto kCaptureLimit = std::chrono::seconds(240);
constexpr qm_ui::Viewport kStillView{preview::kStillWidth, preview::kStillHeight, 1, 1};

bool have_display() { return std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"); }
constexpr std::string_view kNoDisplay = "no display: the launcher window needs X11 or Wayland";

std::vector<std::string> preview_args(PreviewState state, const fs::path& dir) {
  return {QM_LAUNCHER_EXECUTABLE, "--preview", std::string(state.name()), "--capture-images",
          dir.string()};
}

// The last line of a text that ends with a line feed (the line feed kept).
std::string last_line(const std::string& text) {
  if (text.size() < 2) return text;
  const auto start = text.rfind('\n', text.size() - 2);
  return start == std::string::npos ? text : text.substr(start + 1);
}

// ---------------------------------------------------------------- the still's pixels

struct Still {
  thumbs::Image image;
  bool stored_rgba = false;  // 8-bit RGBA as written, not expanded from RGB by the reader

  std::array<std::uint8_t, 4> at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 4;
    return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
  }
};

std::optional<Still> read_still(const fs::path& path) {
  const std::string bytes = read_file(path);
  // The header chunk's bit depth and colour type (6: RGBA).
  if (bytes.size() < 26) return std::nullopt;
  Still still;
  still.stored_rgba = bytes[24] == 8 && bytes[25] == 6;
  auto image = thumbs::decode_png(bytes);
  if (!image) return std::nullopt;
  still.image = std::move(*image);
  return still;
}

std::string hex(const std::array<std::uint8_t, 4>& c) {
  return fmt::format("#{:02X}{:02X}{:02X} alpha {}", c[0], c[1], c[2], c[3]);
}

// Opaque and within 1/255 of `rgb` in each channel.
::testing::AssertionResult near(const std::array<std::uint8_t, 4>& got, std::uint32_t rgb) {
  const std::array<int, 3> want{static_cast<int>((rgb >> 16) & 0xFF),
                                static_cast<int>((rgb >> 8) & 0xFF), static_cast<int>(rgb & 0xFF)};
  bool ok = got[3] == 255;
  for (int c = 0; c < 3; ++c) ok = ok && std::abs(got[c] - want[c]) <= 1;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << hex(got) << " where #" << fmt::format("{:06X}", rgb) << " was wanted";
}

// ---------------------------------------------------------------- where to look

struct Point {
  int x = 0;
  int y = 0;
};

// Whether a node paints anything of its own.
bool paints(const qm_ui::Node& n) {
  const qm_ui::NodeStyle& s = n.style;
  return s.fill.index() != 0 || s.border || s.left_rule || s.bottom_rule || s.outline ||
         !s.shadows.empty() || n.content.index() != 0;
}

// A point of the node's box, `margin` pixels inside it, that no other painting node comes near
// (its ancestors, painted beneath it, aside): there only the node's own fill shows.
std::optional<Point> bare_point(Harness& h, const KeyPath& path, int margin = 4) {
  const auto& nodes = qm_ui::UiProbe::nodes(h.ui());
  const auto& rects = qm_ui::UiProbe::node_rects(h.ui());
  const auto index = h.index_of(path);
  if (!index) return std::nullopt;
  std::vector<bool> beneath(nodes.size());
  for (std::optional<std::uint64_t> i = *index; i; i = nodes[*i].parent)
    beneath[static_cast<std::size_t>(*i)] = true;
  std::vector<std::array<float, 4>> covered;  // left, top, right, bottom
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (beneath[i] || !paints(nodes[i])) continue;
    float reach = static_cast<float>(margin);
    for (const qm_ui::Shadow& s : nodes[i].style.shadows)
      reach = std::max(reach, margin + s.blur + s.spread + std::max(std::abs(s.x), std::abs(s.y)));
    const auto& b = rects[i].box;
    covered.push_back({b[0] - reach, b[1] - reach, b[0] + b[2] + reach, b[1] + b[3] + reach});
  }
  const auto& b = rects[*index].box;
  for (int y = static_cast<int>(b[1]) + margin; y < static_cast<int>(b[1] + b[3]) - margin; y += 2)
    for (int x = static_cast<int>(b[0]) + margin; x < static_cast<int>(b[0] + b[2]) - margin;
         x += 2) {
      const float px = static_cast<float>(x) + 0.5f;
      const float py = static_cast<float>(y) + 0.5f;
      bool free = true;
      for (const auto& c : covered)
        if (px >= c[0] && px < c[2] && py >= c[1] && py < c[3]) {
          free = false;
          break;
        }
      if (free) return Point{x, y};
    }
  return std::nullopt;
}

struct Probe {
  std::string what;
  Point at;
  std::uint32_t rgb = 0;
};

constexpr std::uint32_t kBackground = 0x070B14;
constexpr std::uint32_t kPanel = 0x0C1322;
constexpr std::uint32_t kLine = 0x1D2C47;

bool shows_sign_in(PreviewState state) { return state.value() < PreviewState::Home; }

// The state laid out by the harness at the still's size, and the colours it must show there.
struct Expected {
  std::vector<Probe> probes;
  std::optional<qm_ui::UiRect> bar;  // update-downloading's progress track
};

Expected expected_of(PreviewState state) {
  auto jobs = std::make_shared<JobRecorder>();
  Harness h(LauncherApp::preview(state, launcher_build_line(), jobs), jobs, kStillView);
  h.settle();
  Expected e;
  if (shows_sign_in(state)) {
    const KeyPath panel{"launcher", "panel"};
    const auto padding = bare_point(h, panel);
    if (!padding) {
      ADD_FAILURE() << "no bare point in the sign-in panel";
      return e;
    }
    const qm_ui::UiRect r = h.rect(panel);
    e.probes.push_back(
        {"the sign-in panel's left rule", {static_cast<int>(r.x), padding->y}, kLine});
    e.probes.push_back({"the sign-in panel's padding", *padding, kPanel});
  } else {
    for (const auto& [what, path, rgb] :
         {std::tuple{"the header", KeyPath{"home", "top"}, kPanel},
          std::tuple{"the home background", KeyPath{"home"}, kBackground}}) {
      const auto at = bare_point(h, path);
      if (!at) {
        ADD_FAILURE() << "no bare point in " << what;
        continue;
      }
      e.probes.push_back({what, *at, rgb});
    }
  }
  if (state == PreviewState::UpdateDownloading)
    e.bar = h.rect({"home", "main", "side", "updates", "progress"});
  return e;
}

// ---------------------------------------------------------------- one still per state

class PreviewStill : public ::testing::TestWithParam<PreviewState::Value> {};

TEST_P(PreviewStill, IsWrittenAtItsNameWithTheScreensColours) {
  if (!have_display()) GTEST_SKIP() << kNoDisplay;
  const PreviewState state = GetParam();
  const Expected expected = expected_of(state);
  ASSERT_FALSE(expected.probes.empty());

  fs::create_directories(kStills);
  const fs::path still_path = preview::still_path(kStills, state);
  fs::remove(still_path);
  ScratchDir logs;
  auto launcher = Spawned::start(logs.path(), "launcher", preview_args(state, kStills));
  ASSERT_TRUE(launcher);
  ASSERT_EQ(launcher->wait(kCaptureLimit), 0) << launcher->err();
  EXPECT_FALSE(fs::exists(preview::staging_dir(kStills, state)));

  auto still = read_still(still_path);
  ASSERT_TRUE(still) << still_path;
  EXPECT_TRUE(still->stored_rgba);
  ASSERT_EQ(still->image.width, preview::kStillWidth);
  ASSERT_EQ(still->image.height, preview::kStillHeight);
  for (const Probe& p : expected.probes)
    EXPECT_TRUE(near(still->at(p.at.x, p.at.y), p.rgb))
        << p.what << " at (" << p.at.x << ", " << p.at.y << ")";
  if (expected.bar) {
    // 36 % is filled: inside the fill at 30 % of the track, past it at 40 %.
    const qm_ui::UiRect& r = *expected.bar;
    const int y = static_cast<int>(r.y + r.height / 2);
    const auto filled = still->at(static_cast<int>(r.x + 0.3f * r.width), y);
    const auto empty = still->at(static_cast<int>(r.x + 0.4f * r.width), y);
    int largest = 0;
    for (int c = 0; c < 3; ++c) largest = std::max(largest, std::abs(filled[c] - empty[c]));
    EXPECT_GT(largest, 8) << hex(filled) << " at 30 %, " << hex(empty) << " at 40 %";
  }
}

std::string state_test_name(const ::testing::TestParamInfo<PreviewState::Value>& info) {
  std::string name(PreviewState(info.param).name());
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

std::vector<PreviewState::Value> every_state() {
  std::vector<PreviewState::Value> out;
  for (std::size_t v = 0; v < PreviewState::kCount; ++v)
    out.push_back(static_cast<PreviewState::Value>(v));
  return out;
}

INSTANTIATE_TEST_SUITE_P(States, PreviewStill, ::testing::ValuesIn(every_state()), state_test_name);

// ---------------------------------------------------------------- the road around the still

class PreviewCapture : public ::testing::Test {
 protected:
  ScratchDir dir_;
};

TEST_F(PreviewCapture, EitherOrderOfTheOptionsWritesTheStill) {
  if (!have_display()) GTEST_SKIP() << kNoDisplay;
  const fs::path out = dir_.path() / "stills";
  for (bool preview_first : {true, false}) {
    std::vector<std::string> args =
        preview_first ? preview_args(PreviewState::Home, out)
                      : std::vector<std::string>{QM_LAUNCHER_EXECUTABLE, "--capture-images",
                                                 out.string(), "--preview", "home"};
    fs::remove(preview::still_path(out, PreviewState::Home));
    auto launcher = Spawned::start(dir_.path(), "launcher", args);
    ASSERT_TRUE(launcher);
    ASSERT_EQ(launcher->wait(kCaptureLimit), 0) << launcher->err();
    auto still = read_still(preview::still_path(out, PreviewState::Home));
    ASSERT_TRUE(still) << preview_first;
    EXPECT_EQ(still->image.width, preview::kStillWidth);
    EXPECT_TRUE(near(still->at(4, 1076), kBackground)) << "the footer's corner";
  }
  // Nothing but the still is left in the folder.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(out)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{"launcher-home.png"});
}

TEST_F(PreviewCapture, AFolderUnderAFileIsRefusedBeforeAnyWindow) {
  testing_support::write_file(dir_.path() / "file", "x");
  const fs::path out = dir_.path() / "file" / "stills";
  ::setenv("CINDRAL_LOG", "info", 1);
  auto launcher = Spawned::start(dir_.path(), "launcher", preview_args(PreviewState::Home, out));
  ASSERT_TRUE(launcher);
  EXPECT_EQ(launcher->wait(std::chrono::seconds(30)), 1);
  // The only line: the engine logs nothing, so no window was opened.
  EXPECT_EQ(launcher->err(), "qm-launcher: creating " + (out / ".launcher-home.capture").string() +
                                 ": Not a directory\n");
}

TEST_F(PreviewCapture, ClosedDuringTheWarmUpItFailsWithoutAStill) {
  if (!have_display()) GTEST_SKIP() << kNoDisplay;
  const fs::path out = dir_.path() / "stills";
  ::setenv("CINDRAL_LOG", "info", 1);
  auto launcher = Spawned::start(dir_.path(), "launcher", preview_args(PreviewState::Home, out));
  ASSERT_TRUE(launcher);
  // The engine logs the display (on standard output) once the window is open; the renderer is
  // built after that, and the warm-up (a second) starts with its first frame.
  ASSERT_TRUE(launcher->wait_for_output(" display ", kCaptureLimit))
      << launcher->out() << launcher->err();
  launcher->signal(SIGTERM);
  ASSERT_EQ(launcher->wait(kCaptureLimit), 1) << launcher->out() << launcher->err();
  ASSERT_EQ(launcher->out().find("qm-capture: recording started"), std::string::npos)
      << "the signal came after the warm-up\n"
      << launcher->out();
  EXPECT_EQ(last_line(launcher->err()), "qm-launcher: " + std::string(preview::kNoStill) + "\n");
  EXPECT_EQ(launcher->err().find("panicked"), std::string::npos) << launcher->err();
  EXPECT_TRUE(fs::is_empty(out));
}

// The live processes whose parent is `parent`, as "pid name".
std::vector<std::pair<pid_t, std::string>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && state != 'Z')
      out.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
  }
  return out;
}

// A display of the test's own: a bus that a library auto-launches registers itself on the
// display, and a later run on that display reuses it instead of launching one, so only a fresh
// display shows a launch.
using qm::testing::PrivateDisplay;
using qm::testing::ScopedEnv;

// A preview talks to no session bus. Run where none is named, on a display that has none (as a
// display without a desktop session), it leaves no process behind: no bus auto-launched by a
// library, nor a keyring daemon that such a bus would start.
TEST_F(PreviewCapture, LeavesNoProcessBehindWithoutASessionBus) {
  if (!have_display()) GTEST_SKIP() << kNoDisplay;
  // Whatever the launcher's descendants leave, once orphaned, becomes our child.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::vector<std::pair<pid_t, std::string>> left;
  {
    PrivateDisplay display;
    if (display.name().empty()) GTEST_SKIP() << "no Xvfb to give the run a display of its own";
    auto launcher = [&] {
      ScopedEnv on("DISPLAY", display.name().c_str());
      ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
      return Spawned::start(dir_.path(), "launcher",
                            preview_args(PreviewState::Home, dir_.path() / "out"));
    }();
    ASSERT_TRUE(launcher);
    EXPECT_EQ(launcher->wait(kCaptureLimit), 0) << launcher->err();
    EXPECT_TRUE(fs::exists(preview::still_path(dir_.path() / "out", PreviewState::Home)));
    // A daemon's starter may still be forking away from it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Each one ended brings its own orphans to us in turn, until none is left.
    for (int round = 0; round < 20; ++round) {
      std::size_t found = 0;
      for (const auto& child : children_of(::getpid())) {
        if (child.first == display.pid()) continue;
        left.push_back(child);
        ++found;
        ::kill(child.first, SIGKILL);
        ::waitpid(child.first, nullptr, 0);
      }
      if (found == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  std::string names;
  for (const auto& [pid, name] : left) names += fmt::format(" {} ({})", name, pid);
  EXPECT_TRUE(left.empty()) << "left behind:" << names;
}

}  // namespace
}  // namespace qm_launcher::testing
