// The renderer with an application under Xvfb: the UI pass made at construction and its
// start-up report, the UI drawn over a Blank frame (stills read back and compared with the
// colours the UI asked for), the application's close, input dispatch and the text-input area.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "render/renderer.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_fixture.hpp"
#include "render/tests/renderer_harness.hpp"
#include "render/tests/support/doubles.hpp"
#include "render/tests/ui_support.hpp"
#include "ui/prefs.hpp"
#include "ui/tests/test_app.hpp"
#include "ui/tests/ui_probe.hpp"
#include "ui/widgets/form.hpp"
#include "ui/widgets/look.hpp"

namespace qm_render {

// Tests' access to the host's objects the renderer holds.
struct RendererProbe {
  static UpdateState& update(Renderer& r) { return r.update_; }
};

}  // namespace qm_render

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

TEST_F(RendererUiTest, TheHudLayerStartsAsTheSettingsShowTheOverlay) {
  for (const bool shown : {true, false}) {
    RenderConfig config = cheap_config();
    config.show_overlay = shown;
    auto r = build(config, kWidth, kHeight);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hud_layer().shown(), shown);
  }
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
  EXPECT_THAT(run_frames(*r, 2), ElementsAre("Drawn", "Unchanged"));
  const int built = app->frames;
  app->close = true;
  EXPECT_EQ(status_text(r->frame()), "Finished");
  // Nothing was opened in the history, acquired or built.
  EXPECT_EQ(r->frame_history().size(), 1U);
  EXPECT_EQ(app->frames, built);
}

// A still screen is not drawn again: a frame comes back for a change of what the UI draws, for
// input, for a message (an exposed window among them) and for a new surface, and while
// anything else on the surface may move. Frames left out leave no record in the history.
TEST_F(RendererUiTest, AStillScreenIsNotDrawnAgain) {
  Screen screen;
  ScriptedApp* app = nullptr;
  auto r = build_with_app(cheap_config(), app_for(screen, &app));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->presentation(), qm_engine::Presentation::WaitsForDisplay);  // fifo by default
  using qm_engine::AppEvent;
  struct Step {
    std::string_view what;
    std::function<void()> act;
    std::string_view want;
  };
  const std::vector<Step> steps = {
      {"the first frame", [] {}, "Drawn"},
      {"nothing happened", [] {}, "Unchanged"},
      {"nothing again", [] {}, "Unchanged"},
      {"the app rebuilds and paints the same", [&] { app->wants_frame = true; }, "Unchanged"},
      {"the app paints a new text", [&] { screen.text = "typed"; }, "Drawn"},
      {"and then the same again", [] {}, "Unchanged"},
      {"input the UI does not take",
       [&] {
         app->wants_frame = false;
         r->dispatch_input(qm_engine::InputEvent::PointerMoved{kWidth - 2.0f, kHeight - 2.0f});
       },
       "Drawn"},
      {"after the input", [] {}, "Unchanged"},
      {"the window was exposed", [&] { r->apply_app_event(AppEvent::Redraw{}); }, "Drawn"},
      {"after the exposure", [] {}, "Unchanged"},
      {"a resize",
       [&] {
         r->apply_app_event(AppEvent::Resized{kWidth, kHeight});
       },
       "Drawn"},
      {"the overlay shown", [&] { r->apply_app_event(AppEvent::ToggleOverlay{}); }, "Drawn"},
      {"its figures may move", [] {}, "Drawn"},
      {"the overlay hidden", [&] { r->apply_app_event(AppEvent::ToggleOverlay{}); }, "Drawn"},
      {"still once more", [] {}, "Unchanged"},
  };
  std::size_t drawn = 0;
  for (const Step& step : steps) {
    step.act();
    EXPECT_EQ(status_text(r->frame()), step.want) << step.what;
    drawn += step.want == "Drawn" ? 1 : 0;
  }
  EXPECT_EQ(r->frame_history().size(), drawn);
  // The first frame after a rest has no present interval across it.
  r->apply_app_event(AppEvent::Redraw{});
  EXPECT_EQ(status_text(r->frame()), "Drawn");
  EXPECT_FALSE(newest(r->frame_history()).present_interval);
}

// Where something moves on its own the frames go on: an animating tree is drawn every frame.
TEST_F(RendererUiTest, AMovingScreenIsDrawnEveryFrame) {
  ScriptedApp* app = nullptr;
  Screen screen;
  auto r = build_with_app(cheap_config(), app_for(screen, &app));
  ASSERT_TRUE(r);
  app->build = [builds = 0](qm_ui::UiTree& tree) mutable {
    using namespace qm_ui::widgets::look;
    qm_ui::Node bar = node(qm_ui::node_id(tree.parent_id(), "bar"));
    // A bar that grows with every build, which only the tree's clock asks for: a progress bar
    // in miniature. (Its width does not follow the clock's phase itself: two frames at the
    // same phase, a delayed one a period later, say, rightly draw nothing new.)
    (void)tree.loop_phase(0.25, 0.0, tree.theme.ease);
    bar.layout.size = {pt(static_cast<float>(8 + 2 * builds++)), pt(10)};
    bar.style.fill = qm_ui::fill::Solid{tree.theme.accent};
    tree.push(std::move(bar));
  };
  std::vector<std::string> statuses;
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    statuses.push_back(status_text(r->frame()));
  }
  EXPECT_THAT(statuses, ElementsAre("Drawn", "Drawn", "Drawn", "Drawn"));
}

// The bytes of a 4-byte-per-texel texture of the renderer's device.
std::vector<std::uint8_t> texel_bytes(qm_gpu::Device& device, const qm_gpu::Texture& texture) {
  const auto [w, h, layers] = texture.size();
  const std::uint32_t row = w * 4;
  const std::uint32_t padded = (row + 255) / 256 * 256;
  qm_gpu::Buffer staging =
      device.create_buffer({.label = "readback",
                            .size = std::uint64_t{padded} * h,
                            .usage = qm_gpu::BufferUsage::MapRead | qm_gpu::BufferUsage::CopyDst});
  qm_gpu::CommandEncoder encoder = device.create_command_encoder();
  encoder.copy_texture_to_buffer(
      {.texture = texture},
      {.buffer = staging, .layout = {.offset = 0, .bytes_per_row = padded, .rows_per_image = h}},
      {w, h, 1});
  device.queue().submit(encoder.finish());
  bool mapped = false;
  staging.map_async(qm_gpu::MapMode::Read, 0, std::uint64_t{padded} * h,
                    [&](qm_gpu::MapStatus s) { mapped = s == qm_gpu::MapStatus::Success; });
  device.poll(qm_gpu::PollType::Wait);
  std::vector<std::uint8_t> out(std::size_t{row} * h);
  if (!mapped) return {};
  const auto bytes = staging.mapped_range(0, std::uint64_t{padded} * h);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::memcpy(out.data() + std::size_t{y} * row, bytes.data() + std::size_t{y} * padded, row);
  }
  staging.unmap();
  return out;
}

// Where only the UI draws, it draws on a canvas that is copied to the surface, and a frame
// redraws only what changed on it: after frames in which a bar shrinks, the canvas
// holds exactly what drawing the last frame whole gives.
TEST_F(RendererUiTest, AScreenOnlyTheUiDrawsIsRedrawnWhereItChanged) {
  ScriptedApp* app = nullptr;
  Screen screen;
  auto r = build_with_app(cheap_config(), app_for(screen, &app));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->surface_configuration().usage.contains(qm_gpu::TextureUsage::CopyDst));
  int step = 0;
  app->wants_frame = true;
  app->build = [&](qm_ui::UiTree& tree) {
    screen.build(tree);
    using namespace qm_ui::widgets::look;
    qm_ui::Node bar = node(qm_ui::node_id(tree.parent_id(), "bar"));
    bar.layout.size = {pt(float(28 - 6 * step)), pt(6)};
    bar.style.fill = qm_ui::fill::Solid{tree.theme.accent};
    tree.push(std::move(bar));
  };
  std::vector<std::string> statuses;
  for (step = 0; step < 4; ++step) statuses.push_back(status_text(r->frame()));
  EXPECT_THAT(statuses, ElementsAre("Drawn", "Drawn", "Drawn", "Drawn"));

  qm_gpu::Device device = r->device();
  const qm_gpu::Texture* canvas = r->ui_canvas();
  ASSERT_NE(canvas, nullptr);
  const qm_gpu::Texture whole = device.create_texture(
      {.label = "whole",
       .size = {kWidth, kHeight, 1},
       .format = canvas->format(),
       .usage = qm_gpu::TextureUsage::RenderAttachment | qm_gpu::TextureUsage::CopySrc});
  qm_gpu::CommandEncoder encoder = device.create_command_encoder();
  qm_gpu::RenderPassEncoder pass = encoder.begin_render_pass(
      {.color_attachments = {qm_gpu::RenderPassColorAttachment{.view = whole.create_view(),
                                                               .clear_value = UiPass::kBackdrop}}});
  r->ui_pass()->draw(pass);
  pass.end();
  device.queue().submit(encoder.finish());

  const std::vector<std::uint8_t> kept = texel_bytes(device, *canvas);
  const std::vector<std::uint8_t> expected = texel_bytes(device, whole);
  ASSERT_EQ(kept.size(), std::size_t{kWidth} * kHeight * 4);
  ASSERT_EQ(expected.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); i += 4) {
    ASSERT_TRUE(std::equal(kept.begin() + i, kept.begin() + i + 4, expected.begin() + i))
        << "at (" << i / 4 % kWidth << ", " << i / 4 / kWidth << ")";
  }

  // A capture reads the surface back and never draws on a canvas.
  const fs::path stills = dir_ / "stills";
  auto captured = build_with_app(stills_config(stills), app_for(screen));
  ASSERT_TRUE(captured);
  EXPECT_FALSE(captured->surface_configuration().usage.contains(qm_gpu::TextureUsage::CopyDst));
  (void)run_frames(*captured, 2);
  EXPECT_EQ(captured->ui_canvas(), nullptr);
}

TEST_F(RendererUiTest, ClicksGoToTheUiAndAFocusedFieldGivesItsArea) {
  Screen screen;
  auto r = build_with_app(cheap_config(), app_for(screen));
  ASSERT_TRUE(r);
  EXPECT_THAT(run_frames(*r, 2), ElementsAre("Drawn", "Unchanged"));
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

TEST_F(RendererUiTest, ThePortraitShowsWhereAnImageNamesItsId) {
  const fs::path stills = dir_ / "stills";
  // A 24 × 24 image node naming the portrait's id.
  auto app = std::make_unique<ScriptedApp>();
  app->build = [](qm_ui::UiTree& tree) {
    qm_ui::Node image = qm_ui::testing::box(tree, "portrait", 16, 16, 24, 24);
    image.content = qm_ui::content::Image{UiPass::kPortraitSlot, false};
    tree.push(std::move(image));
  };
  auto r = build_with_app(stills_config(stills), std::move(app));
  ASSERT_TRUE(r);
  qm_gpu::Device device = r->device();
  const qm_gpu::Texture blue = device.create_texture(
      {.label = "portrait",
       .size = {1, 1, 1},
       .format = qm_gpu::TextureFormat::Rgba8Unorm,
       .usage = qm_gpu::TextureUsage::TextureBinding | qm_gpu::TextureUsage::CopyDst});
  const std::array<std::uint8_t, 4> bytes{0, 0, 255, 255};
  device.queue().write_texture({.texture = blue}, std::as_bytes(std::span(bytes)),
                               {.bytes_per_row = 4, .rows_per_image = 1}, {1, 1, 1});
  auto journal = std::make_shared<Journal>();
  auto portrait = std::make_unique<RecordingPortrait>(journal);
  RecordingPortrait* shown = portrait.get();
  RendererProbe::update(*r).portrait = std::move(portrait);

  // The first frame has no portrait yet: the image id has no picture and draws white. Then
  // the portrait's view is stored under its id and shows.
  EXPECT_THAT(run_frames(*r, 1), ElementsAre("Drawn"));
  shown->resolved = blue.create_view();
  EXPECT_THAT(run_frames(*r, 5), ElementsAre("Drawn", "Finished"));
  EXPECT_EQ(journal->count("portrait.draw"), 3U);
  const auto before = read_still(stills / "frame-00000.png");
  const auto after = read_still(stills / "frame-00002.png");
  ASSERT_TRUE(before);
  ASSERT_TRUE(after);
  EXPECT_EQ(before->at(28, 28), (Pixel{255, 255, 255, 255}));
  EXPECT_EQ(after->at(28, 28), (Pixel{0, 0, 255, 255}));
  // Outside the node the clear stays.
  EXPECT_EQ(after->at(60, 60), (Pixel{0, 0, 0, 255}));
}

// ---- Application events and the host's hook object ----

// A space of `columns` × 1 cells named `name`.
Space space(std::string name, std::uint64_t columns = 4) {
  return Space{.grid = {.columns = columns, .rows = 1}, .name = std::move(name)};
}

// The loaded content of a streamed space, with recording doubles sharing `journal`.
struct LoadedDoubles {
  JournalPtr journal = std::make_shared<Journal>();
  std::vector<Space> spaces;
  RecordingWorld* world = nullptr;  // owned by the renderer's content
  EnteredSpace entered{};           // what entering a space gives

  RendererExtras extras() {
    RendererExtras out;
    out.loaders.space = [this](LoadContext&,
                               const choice::Space&) -> std::expected<LoadedContent, CookedError> {
      LoadedContent content;
      content.scene = std::make_unique<RecordingScene>(journal);
      auto made = std::make_unique<RecordingWorld>(journal);
      made->entered = entered;
      world = made.get();
      content.world = std::move(made);
      content.rig = Camera::start({.columns = 4, .rows = 4}, 1, 1, 0, 0.0, 500.0f);
      content.spaces = spaces;
      return content;
    };
    return out;
  }
};

const LoadedContent& loaded(const Renderer& r) { return std::get<LoadedContent>(r.content()); }

qm_engine::AppEvent camera_key(CameraDirection direction) {
  return qm_engine::AppEvent::Camera{
      qm_engine::CameraInput{qm_engine::CameraInput::Key{std::uint8_t(direction), true}}};
}

TEST_F(RendererUiTest, SceneEventsReachTheLoadedSceneAndItsRig) {
  LoadedDoubles doubles;
  auto r = build(cheap_config(choice::Space{.space = space("home")}), kWidth, kHeight, {},
                 doubles.extras());
  ASSERT_TRUE(r);
  // Construction hands the space's scene the engine's job pool.
  EXPECT_THAT(doubles.journal->calls, ElementsAre("scene.replace_shared"));
  doubles.journal->calls.clear();
  const Camera before = *loaded(*r).rig;
  using qm_engine::AppEvent;
  for (const AppEvent& event :
       {AppEvent{AppEvent::CycleShadowMode{}}, AppEvent{AppEvent::CycleLightMode{}},
        AppEvent{AppEvent::CycleLightMode{}}, AppEvent{AppEvent::CycleLightMode{}},
        AppEvent{AppEvent::ShadowStep{-1}}, AppEvent{AppEvent::ShadowStep{1}},
        AppEvent{AppEvent::Input{qm_ui::testing::moved(3, 4)}}, AppEvent{AppEvent::Quit{}}}) {
    r->apply_app_event(event);
  }
  EXPECT_THAT(
      doubles.journal->calls,
      ElementsAre("scene.cycle_shadow_mode", "scene.set_lights point", "scene.set_lights off",
                  "scene.set_lights tile", "scene.nudge_pcf -1", "scene.nudge_pcf 1"));
  // Input and quit left the rig alone; camera input reaches it.
  EXPECT_EQ(*loaded(*r).rig, before);
  r->apply_app_event(camera_key(CameraDirection::LevelUp));
  r->apply_app_event(
      AppEvent::Camera{qm_engine::CameraInput{qm_engine::CameraInput::Zoom{-1000.0f}}});
  Camera want = before;
  want.apply_input(qm_engine::CameraInput{
      qm_engine::CameraInput::Key{std::uint8_t(CameraDirection::LevelUp), true}});
  want.apply_input(qm_engine::CameraInput{qm_engine::CameraInput::Zoom{-1000.0f}});
  EXPECT_EQ(*loaded(*r).rig, want);
  EXPECT_EQ(loaded(*r).rig->level, 1);
  EXPECT_EQ(loaded(*r).rig->target_distance, before.distance_min);
  // No space list, no picker: picker operations change nothing.
  EXPECT_FALSE(r->update_state().picker);
  r->apply_app_event(AppEvent::Picker{qm_engine::PickerOp{qm_engine::PickerOp::Toggle{}}});
  EXPECT_FALSE(r->update_state().picker);
  EXPECT_EQ(doubles.journal->calls.size(), 6U);
}

TEST_F(RendererUiTest, WithoutLoadedContentSceneEventsDoNothing) {
  RenderConfig config = cheap_config();
  config.show_overlay = true;
  auto r = build(config, kWidth, kHeight);
  ASSERT_TRUE(r);
  using qm_engine::AppEvent;
  for (const AppEvent& event :
       {AppEvent{AppEvent::CycleShadowMode{}}, AppEvent{AppEvent::CycleLightMode{}},
        AppEvent{AppEvent::ShadowStep{1}}, camera_key(CameraDirection::Forward),
        AppEvent{AppEvent::Picker{qm_engine::PickerOp{qm_engine::PickerOp::Toggle{}}}},
        AppEvent{AppEvent::Input{qm_ui::testing::moved(3, 4)}}, AppEvent{AppEvent::Quit{}}}) {
    r->apply_app_event(event);
  }
  EXPECT_TRUE(std::holds_alternative<content::Blank>(r->content()));
  EXPECT_FALSE(r->update_state().picker);
  EXPECT_TRUE(r->hud_layer().shown());
  EXPECT_EQ(r->scale_factor(), 1.0);
  EXPECT_THAT(run_frames(*r, 1), ElementsAre("Drawn"));
}

TEST_F(RendererUiTest, WindowEventsAndTheOverlayToggle) {
  RenderConfig config = cheap_config();
  config.show_overlay = true;
  auto r = build(config, kWidth, kHeight);
  ASSERT_TRUE(r);
  using qm_engine::AppEvent;
  // The overlay toggle flips the HUD layer's flag.
  r->apply_app_event(AppEvent::ToggleOverlay{});
  EXPECT_FALSE(r->hud_layer().shown());
  r->apply_app_event(AppEvent::ToggleOverlay{});
  EXPECT_TRUE(r->hud_layer().shown());

  // The scale factor, with one that cannot divide stored as 1.
  const std::vector<std::pair<double, double>> scales = {
      {2.0, 2.0}, {1.25, 1.25}, {0.0, 1.0}, {-1.5, 1.0}, {std::nan(""), 1.0}, {INFINITY, 1.0}};
  for (const auto& [given, stored] : scales) {
    r->apply_app_event(AppEvent::ScaleFactor{given});
    EXPECT_EQ(r->scale_factor(), stored) << given;
  }

  // A size with no area: the next recorded frame has no present interval, and the surface
  // keeps its size.
  EXPECT_THAT(run_frames(*r, 2), ElementsAre("Drawn", "Drawn"));
  EXPECT_TRUE(newest(r->frame_history()).present_interval);
  r->apply_app_event(AppEvent::Resized{0, 0});
  EXPECT_THAT(run_frames(*r, 1), ElementsAre("Drawn"));
  EXPECT_FALSE(newest(r->frame_history()).present_interval);
  EXPECT_EQ(r->surface_configuration().width, kWidth);
  EXPECT_THAT(run_frames(*r, 1), ElementsAre("Drawn"));
  EXPECT_TRUE(newest(r->frame_history()).present_interval);
}

TEST_F(RendererUiTest, ThePickerListsTheWorldsSpacesAndEntersThroughTheWorld) {
  LoadedDoubles doubles;
  doubles.spaces = {space("a"), space("b"), space("c", 8)};
  doubles.entered.view.distance = 42.0f;
  doubles.entered.rig = Camera::start({.columns = 8, .rows = 1}, 3, 0, 2, 0.0, 300.0f);
  auto r = build(cheap_config(choice::Space{.space = space("b")}), kWidth, kHeight, {},
                 doubles.extras());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->update_state().picker);
  const SpacePicker& picker = *r->update_state().picker;
  EXPECT_EQ(picker.selected, 1U);  // the space the scene was built for
  EXPECT_FALSE(picker.open);

  using qm_engine::AppEvent;
  using qm_engine::PickerOp;
  // A move while closed does nothing; toggling opens at the selected space.
  r->apply_app_event(AppEvent::Picker{PickerOp{PickerOp::Move{1}}});
  EXPECT_EQ(picker.cursor, 1U);
  r->apply_app_event(AppEvent::Picker{PickerOp{PickerOp::Toggle{}}});
  EXPECT_TRUE(picker.open);
  r->apply_app_event(AppEvent::Picker{PickerOp{PickerOp::Move{10}}});
  EXPECT_EQ(picker.cursor, 2U);
  r->apply_app_event(AppEvent::Picker{PickerOp{PickerOp::Confirm{}}});
  EXPECT_FALSE(picker.open);
  EXPECT_EQ(picker.selected, 2U);
  ASSERT_THAT(doubles.world->entries, SizeIs(1));
  EXPECT_EQ(doubles.world->entries[0].first, "c");
  EXPECT_EQ(doubles.world->entries[0].second, (space("c", 8).start_point()));
  EXPECT_EQ(loaded(*r).view.distance, 42.0f);
  EXPECT_EQ(*loaded(*r).rig, doubles.entered.rig);
}

TEST_F(RendererUiTest, TheHostsHookObjectHearsEveryEventWithTheUisAnswer) {
  struct Case {
    std::string_view name;
    bool ui;
    bool loaded;
  };
  for (const Case& c : {Case{"a UI over Blank", true, false}, Case{"no UI", false, false},
                        Case{"a UI over a streamed world", true, true}}) {
    SCOPED_TRACE(c.name);
    auto journal = std::make_shared<Journal>();
    auto source = std::make_unique<RecordingLiveSource>(journal);
    RecordingLiveSource* heard = source.get();
    LoadedDoubles doubles;
    RendererExtras extras = c.loaded ? doubles.extras() : RendererExtras{};
    extras.source = std::move(source);
    Screen screen;
    RenderConfig config = cheap_config(c.loaded ? SceneChoice(choice::Space{.space = space("a")})
                                                : SceneChoice(choice::Blank{}));
    auto r = build(
        config, kWidth, kHeight,
        [&](qm_engine::RendererSetup& setup) {
          if (!c.ui) return;
          setup.app() = app_for(screen);
          setup.fonts() = qm_ui::testing::launcher_fonts();
        },
        std::move(extras));
    ASSERT_TRUE(r);
    EXPECT_THAT(run_frames(*r, 1), ElementsAre("Drawn"));
    std::vector<qm_engine::InputEvent> events = {qm_ui::testing::moved(20, 20),
                                                 qm_ui::testing::moved(kWidth - 4.0f, 4.0f),
                                                 qm_ui::testing::key(4)};
    std::vector<bool> answers;
    for (const auto& event : events) answers.push_back(r->dispatch_input(event));
    // Over the screen's panel the UI takes the pointer; right of it, and without a UI, not.
    EXPECT_THAT(answers, ElementsAre(c.ui, false, false));
    ASSERT_THAT(heard->inputs, SizeIs(events.size()));
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(heard->inputs[i].event, events[i]) << i;
      EXPECT_EQ(heard->inputs[i].taken, answers[i]) << i;
      EXPECT_FALSE(heard->inputs[i].pick) << i;  // the rig has not steered
      EXPECT_EQ(heard->inputs[i].world, c.loaded) << i;
    }
  }
}

}  // namespace
}  // namespace qm_render::testing
