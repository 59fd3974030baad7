// The renderer with an application under Xvfb: the UI pass made at construction and its
// start-up report, the UI drawn over a Blank frame (stills read back and compared with the
// colours the UI asked for), the application's close, input dispatch and the text-input area.

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/renderer.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/ui_support.hpp"
#include "ui/prefs.hpp"
#include "ui/tests/test_app.hpp"
#include "ui/tests/ui_probe.hpp"
#include "ui/widgets/form.hpp"
#include "ui/widgets/look.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
namespace fs = std::filesystem;
namespace w = qm_ui::widgets;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 96;

// The screen of the UI frames: the theme's background over the window but its right 28 pixels
// (left empty, so that a click there is nobody's), a button and a text field in a column.
struct Screen {
  std::string text;
  qm_ui::InteractionFlags button{};

  void build(qm_ui::UiTree& tree) {
    using namespace qm_ui::widgets::look;
    qm_ui::Node root = node(qm_ui::node_id(tree.parent_id(), "root"));
    root.layout.size = {pt(100), pct(1)};
    root.layout.flex_direction = qm_ui::layout::FlexDirection::Column;
    root.layout.padding = edges(8, 8);
    root.layout.align_items = qm_ui::layout::Align::FlexStart;
    gap(root.layout, 8);
    root.style.fill = qm_ui::fill::Solid{tree.theme.bg};
    with_children(tree, std::move(root), [&] {
      button = w::button(tree, {.key = "go", .label = "Go"});
      w::text_input(tree, {.placeholder = "name", .id = qm_ui::node_id(0, "name")}, text, false);
    });
  }
};

class RendererUiTest : public RendererFrameTest {
 protected:
  // A renderer whose setup carries `app` and, unless told otherwise, the launcher's fonts.
  std::unique_ptr<Renderer> build_with_app(RenderConfig config, std::unique_ptr<ScriptedApp> app,
                                           bool fonts = true) {
    return build(std::move(config), kWidth, kHeight, [&](qm_engine::RendererSetup& setup) {
      setup.app() = std::move(app);
      if (fonts) setup.fonts() = qm_ui::testing::launcher_fonts();
    });
  }

  // An application drawing `screen`; `app` keeps a pointer for the test.
  static std::unique_ptr<ScriptedApp> app_for(Screen& screen, ScriptedApp** app = nullptr) {
    auto made = std::make_unique<ScriptedApp>();
    made->build = [&screen](qm_ui::UiTree& tree) { screen.build(tree); };
    if (app) *app = made.get();
    return made;
  }

  // A run of three frames with a still of each in `stills`.
  RenderConfig stills_config(const fs::path& stills) {
    RenderConfig config = capture_config(
        choice::Blank{},
        "Script(scene: Blank, window: (128, 96), timestep_hz: 60, duration_seconds: 0.05)",
        capture::target::Every{.dir = stills, .every = 1});
    config.hud_scale = 1.0f;
    return config;
  }
};

// The laid-out rectangle of the node `id` in the Ui's last rebuild.
std::optional<qm_ui::ClipRect> box_of(const qm_ui::Ui& ui, qm_ui::NodeId id) {
  const auto& nodes = qm_ui::UiProbe::nodes(ui);
  const auto& rects = qm_ui::UiProbe::node_rects(ui);
  for (std::size_t i = 0; i < nodes.size() && i < rects.size(); ++i) {
    if (nodes[i].id == id) return rects[i].box;
  }
  return std::nullopt;
}

// The node `id` of the Ui's last rebuild.
const qm_ui::Node* node_of(const qm_ui::Ui& ui, qm_ui::NodeId id) {
  for (const qm_ui::Node& n : qm_ui::UiProbe::nodes(ui)) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// A straight-alpha colour over an opaque one, as 8-bit channels (the surface holds the
// encoded values the UI gives, and blends them as they are).
Pixel over(const qm_ui::Rgba& top, const qm_ui::Rgba& under) {
  Pixel out{0, 0, 0, 255};
  for (int k = 0; k < 3; ++k) {
    out[k] = static_cast<std::uint8_t>(
        std::lround((top[k] * top[3] + under[k] * (1.0f - top[3])) * 255.0f));
  }
  return out;
}

// ---- Construction ----

TEST_F(RendererUiTest, AnApplicationGetsAUiPassAndItsStartUpReport) {
  const fs::path prefs = dir_ / "prefs.toml";
  qm_ui::ClientPrefs stored;
  stored.hud_scale = 1.5f;
  stored.reduced_motion = true;
  ASSERT_TRUE(stored.save(prefs));

  struct Case {
    std::string_view name;
    std::optional<float> hud_scale;
    bool with_prefs;
    std::string want;  // the event's fields
  };
  const std::vector<Case> cases = {
      {"the preferences' HUD scale", std::nullopt, true,
       fmt::format("display_scale=1 hud_scale=1.5 reduced_motion=true prefs={}", prefs.string())},
      {"the settings' HUD scale wins", 2.0f, true,
       fmt::format("display_scale=1 hud_scale=2 reduced_motion=true prefs={}", prefs.string())},
      {"no preferences file", std::nullopt, false,
       "display_scale=1 hud_scale=1 reduced_motion=false prefs=none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    RenderConfig config = cheap_config();
    config.hud_scale = c.hud_scale;
    if (c.with_prefs) config.prefs_path = prefs;
    Screen screen;
    auto r = build_with_app(config, app_for(screen));
    ASSERT_TRUE(r);
    ASSERT_NE(r->ui_pass(), nullptr);
    EXPECT_THAT(log.with("game UI"), ElementsAre("INFO qm_render::renderer: game UI " + c.want));
    EXPECT_EQ(r->ui_pass()->prefs_path(), config.prefs_path);
  }
}

TEST_F(RendererUiTest, WithoutAnApplicationThereIsNoUiPassAndTheFontsAreLetGo) {
  LogLines log;
  auto fonts = std::make_shared<qm_ui::UiFonts>();
  RenderConfig config = cheap_config();
  config.show_overlay = true;
  auto r = build(config, kWidth, kHeight,
                 [&](qm_engine::RendererSetup& setup) { setup.fonts() = fonts; });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ui_pass(), nullptr);
  EXPECT_EQ(fonts.use_count(), 1);
  EXPECT_THAT(log.with("game UI"), IsEmpty());
  EXPECT_FALSE(r->ui_window_request());
  EXPECT_FALSE(r->dispatch_input(qm_ui::testing::moved(10, 10)));
  // The two GUI layers exist in every renderer; the overlay is shown unless hidden.
  EXPECT_TRUE(r->hud_layer().shown());
  EXPECT_NE(r->labels_layer().bold_font(), nullptr);
}

TEST_F(RendererUiTest, WithoutFontsInTheSetupTheCookedFolderIsRead) {
  LogLines log;
  RenderConfig config = cheap_config();
  config.cooked_dir = dir_ / "no-cooked";
  Screen screen;
  auto r = build_with_app(config, app_for(screen), /*fonts=*/false);
  ASSERT_TRUE(r);
  ASSERT_NE(r->ui_pass(), nullptr);
  const auto warned = log.at("WARN");
  ASSERT_THAT(warned, SizeIs(1));
  EXPECT_EQ(warned[0], fmt::format("WARN qm_render::ui: {} holds no UI fonts; cook again",
                                   config.cooked_dir.string()));
}

TEST_F(RendererUiTest, AHiddenOverlayStartsWithTheHudLayerHidden) {
  RenderConfig config = cheap_config();
  config.show_overlay = false;
  auto r = build(config, kWidth, kHeight);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->hud_layer().shown());
}

// ---- Frames ----

TEST_F(RendererUiTest, TheUiIsDrawnOverTheClearedSurface) {
  const fs::path stills = dir_ / "stills";
  Screen screen;
  auto r = build_with_app(stills_config(stills), app_for(screen));
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 5), ElementsAre("Drawn", "Drawn", "Finished"));
  qm_gpu::Device device = r->device();
  device.poll(qm_gpu::PollType::Wait);

  // Blank with a UI: the "ui" pass is the only one timed, and nothing counts as a draw.
  EXPECT_THAT(sampled(r->timings(), false), ElementsAre(Pass::Ui));
  EXPECT_EQ(r->timings().cpu(Pass::Ui).count, 3U);
  EXPECT_EQ(newest(r->frame_history()).draws, 0U);

  const qm_ui::Ui& ui = r->ui_pass()->ui();
  const qm_ui::Theme& theme = qm_ui::UiProbe::theme(ui);
  const qm_ui::NodeId root = qm_ui::node_id(0, "root");
  const qm_ui::NodeId button = qm_ui::node_id(root, "go");
  const auto box = box_of(ui, button);
  ASSERT_TRUE(box);
  const qm_ui::Node* button_node = node_of(ui, button);
  ASSERT_NE(button_node, nullptr);
  const auto* fill = std::get_if<qm_ui::fill::Solid>(&button_node->style.fill);
  ASSERT_NE(fill, nullptr);

  const auto still = read_still(stills / "frame-00002.png");
  ASSERT_TRUE(still);
  ASSERT_EQ(still->width, kWidth);
  ASSERT_EQ(still->height, kHeight);
  fs::copy_file(stills / "frame-00002.png", still_path("renderer_ui"),
                fs::copy_options::overwrite_existing);

  const Pixel background = over(theme.bg, {0, 0, 0, 1});
  expect_near(still->at(0, 0), background, 1, "top left corner");
  expect_near(still->at(0, kHeight - 1), background, 1, "bottom left corner");
  // Where the UI draws nothing the clear stays exactly.
  EXPECT_EQ(still->at(kWidth - 1, 0), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(still->at(kWidth - 1, kHeight - 1), (Pixel{0, 0, 0, 255}));

  // Inside the button, away from its border, rounded corners and label: its fill over the
  // background.
  const auto [bx, by, bw, bh] = *box;
  ASSERT_GT(bw, 12.0f);
  ASSERT_GT(bh, 12.0f);
  const Pixel fill_colour = over(fill->colour, theme.bg);
  expect_near(still->at(std::uint32_t(bx + 4), std::uint32_t(by + bh / 2)), fill_colour, 1,
              "button fill");
  // The label's glyphs: the button's middle holds pixels brighter than its fill.
  int lit = 0;
  for (std::uint32_t y = std::uint32_t(by + 3); y < std::uint32_t(by + bh - 3); ++y) {
    for (std::uint32_t x = std::uint32_t(bx + 6); x < std::uint32_t(bx + bw - 6); ++x) {
      if (still->at(x, y)[1] > fill_colour[1] + 40) ++lit;
    }
  }
  EXPECT_GT(lit, 4);
  // Outside the button and the field the background is untouched.
  ASSERT_LT(bx + bw + 4, 100.0f);
  expect_near(still->at(std::uint32_t(bx + bw + 4), std::uint32_t(by + bh / 2)), background, 1,
              "right of the button");
}

TEST_F(RendererUiTest, AnApplicationThatWantsToCloseEndsTheRunWithoutAFrame) {
  Screen screen;
  ScriptedApp* app = nullptr;
  auto r = build_with_app(cheap_config(), app_for(screen, &app));
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 2), ElementsAre("Drawn", "Drawn"));
  const int built = app->frames;
  app->close = true;
  EXPECT_EQ(status_text(r->frame()), "Finished");
  // Nothing was opened in the history, acquired or built.
  EXPECT_EQ(r->frame_history().size(), 2U);
  EXPECT_EQ(app->frames, built);
}

TEST_F(RendererUiTest, ClicksGoToTheUiAndAFocusedFieldGivesItsArea) {
  Screen screen;
  auto r = build_with_app(cheap_config(), app_for(screen));
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 2), ElementsAre("Drawn", "Drawn"));
  EXPECT_FALSE(r->ui_window_request());

  const qm_ui::Ui& ui = r->ui_pass()->ui();
  const qm_ui::NodeId root = qm_ui::node_id(0, "root");
  const auto button = box_of(ui, qm_ui::node_id(root, "go"));
  const auto field = box_of(ui, qm_ui::node_id(0, "name"));
  ASSERT_TRUE(button);
  ASSERT_TRUE(field);
  auto click = [&](float x, float y) {
    const bool moved = r->dispatch_input(qm_ui::testing::moved(x, y));
    const bool pressed = r->dispatch_input(qm_ui::testing::button(true));
    const bool released = r->dispatch_input(qm_ui::testing::button(false));
    return std::vector<bool>{moved, pressed, released};
  };
  // On the button: the press and release are the UI's.
  EXPECT_THAT(click((*button)[0] + (*button)[2] / 2, (*button)[1] + (*button)[3] / 2),
              ::testing::Contains(true));
  // On empty space (right of the screen's panel, inside the window) nothing is taken.
  EXPECT_THAT(click(kWidth - 4.0f, 4.0f), ::testing::Each(false));

  // A click on the field focuses it; after the next frames the area lies inside the field.
  click((*field)[0] + 6, (*field)[1] + (*field)[3] / 2);
  EXPECT_THAT(run_frames(*r, 2), ElementsAre("Drawn", "Drawn"));
  const auto area = r->ui_window_request();
  ASSERT_TRUE(area);
  EXPECT_GE(area->x, (*field)[0]);
  EXPECT_LE(area->x + area->width, (*field)[0] + (*field)[2]);
  EXPECT_GE(area->y, (*field)[1]);
  EXPECT_LE(area->y + area->height, (*field)[1] + (*field)[3]);
  EXPECT_GT(area->height, 0.0f);
}

}  // namespace
}  // namespace qm_render::testing
