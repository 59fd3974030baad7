// The renderer's construction on llvmpipe, with a real window under Xvfb: what each step logs
// and makes, the optional parts, and the failures of construction.

#include "render/renderer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assets/selection.hpp"
#include "engine/threads.hpp"
#include "render/scene/gpu_scene.hpp"
#include "render/streaming/world_cpu.hpp"
#include "render/tests/log_capture.hpp"
#include "render/tests/render_gpu.hpp"
#include "render/tests/renderer_harness.hpp"
#include "tools/cooked/fixtures.hpp"
#include "tools/cooked/grid.hpp"

namespace qm_render::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace fs = std::filesystem;

// Fixture for cases that build a renderer on a real Xvfb window over this case's GPU instance
// (`instance_` from RenderGpuTest). Each `build` call opens a new window, so cases that build
// twice get two independent renderers.
class RendererTest : public RenderGpuTest {
 protected:
  void SetUp() override {
    // The skip comes before the base SetUp, so a run without an X display makes no GPU instance at
    // all, and every case of this fixture is reported as skipped rather than failed.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    RenderGpuTest::SetUp();
  }

  // A renderer for `config` on a new window of that size, over this case's instance.
  std::expected<std::unique_ptr<Renderer>, RenderError> build(RenderConfig config,
                                                              std::uint32_t width = 64,
                                                              std::uint32_t height = 64,
                                                              RendererExtras extras = {}) {
    // A window or setup failure is recorded with ADD_FAILURE before it is returned as a Surface
    // error. A case that expects construction to fail (ASSERT_FALSE) therefore still fails when
    // the window itself could not be made, instead of passing by mistake.
    std::string error;
    auto window = TestWindow::open(width, height, &error);
    if (!window) {
      ADD_FAILURE() << error;
      return std::unexpected(RenderError{RenderError::Surface{error}});
    }
    // The config is moved into the setup here, so callers that inspect the config afterwards pass
    // a copy (as the frame-CSV and capture cases do).
    auto setup = make_setup(instance_, window, std::move(config));
    if (!setup) {
      ADD_FAILURE() << setup.error();
      return std::unexpected(RenderError{RenderError::Surface{setup.error()}});
    }
    // The start context matches the window size. `extras` is passed through unchanged, which is
    // how cases swap loader table entries for failing or recording ones.
    return Renderer::create(*setup, start_for(width, height), std::move(extras));
  }

  // The folder name carries the process id, so test processes running side by side never share a
  // folder. Any leftover folder of the same name is removed first, so each case starts from an
  // empty directory.
  fs::path temp_dir(std::string_view name) {
    const fs::path dir =
        fs::temp_directory_path() / fmt::format("qm-renderer-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  }
};

// One Blank renderer, built once for the cases that only look at it, with its construction's
// log lines.
struct SharedBlank {
  // Null whenever `failure` is set; `log` holds only the lines written during Renderer::create.
  std::unique_ptr<Renderer> renderer;
  std::vector<std::string> log;
  std::string failure;
};

SharedBlank& shared_blank() {
  // Built once, on first use; a function-local static is initialised thread-safely. The
  // SharedBlank itself is never deleted. A failure at any step is stored and not retried, so every
  // later SHARED_BLANK case fails with the same message.
  static SharedBlank* shared = [] {
    auto* s = new SharedBlank();
    // The shared GPU's instance is used instead of a case's `instance_`, so the renderer can live
    // across cases.
    const qm_gpu::testing::SharedGpu* gpu = qm_gpu::testing::shared_gpu();
    if (gpu == nullptr) {
      s->failure = "no shared GPU";
      return s;
    }
    std::string error;
    auto window = TestWindow::open(64, 64, &error);
    if (!window) {
      s->failure = error;
      return s;
    }
    auto setup = make_setup(gpu->instance, window, cheap_config());
    if (!setup) {
      s->failure = setup.error();
      return s;
    }
    // The capture starts before create so that construction's own lines are caught. They are
    // copied out before `log` goes out of scope.
    LogLines log;
    auto made = Renderer::create(*setup, start_for(64, 64));
    s->log = log.lines();
    if (!made) {
      s->failure = made.error().to_string();
      return s;
    }
    s->renderer = std::move(*made);
    // Only the renderer is released, and only when the shared GPU is let go, so it never outlives
    // the device it was made on.
    qm_gpu::testing::on_shared_gpu_release([s] { s->renderer.reset(); });
    return s;
  }();
  return *shared;
}

// ASSERT_TRUE returns from the enclosing test body on failure and prints the stored failure text,
// so the macro works only in a function returning void.
#define SHARED_BLANK(name)            \
  SharedBlank& name = shared_blank(); \
  ASSERT_TRUE(name.renderer) << name.failure;

// ---- What construction logs and makes ----

TEST_F(RendererTest, ConstructionLogsTheAdapterDeviceSurfaceAndLighting) {
  SHARED_BLANK(shared);
  const auto lines = shared.log;
  // Matches only lines whose message word is followed by a space. For example, `line("device")`
  // finds "INFO qm_render::renderer: device texture_path=…" but no line whose message merely
  // begins with "device".
  auto line = [&](std::string_view message) {
    std::vector<std::string> found;
    for (const std::string& l : lines) {
      if (l.starts_with(fmt::format("INFO qm_render::renderer: {} ", message))) found.push_back(l);
    }
    return found;
  };
  const auto adapter = line("adapter");
  // On failure, every captured line is printed to show what construction did log.
  ASSERT_THAT(adapter, SizeIs(1)) << ::testing::PrintToString(lines);
  EXPECT_THAT(adapter[0], HasSubstr("backend=vulkan adapter="));
  EXPECT_THAT(adapter[0], HasSubstr("llvmpipe"));
  EXPECT_THAT(adapter[0], HasSubstr(" driver="));

  const auto device = line("device");
  ASSERT_THAT(device, SizeIs(1));
  // llvmpipe has no binding arrays: the texture table uses array textures.
  EXPECT_EQ(device[0],
            "INFO qm_render::renderer: device texture_path=\"array textures\" binding_arrays=false "
            "bc=true indirect_first_instance=true indirect_count=true");

  const auto surface = line("surface");
  ASSERT_THAT(surface, SizeIs(1));
  EXPECT_THAT(surface[0], HasSubstr("format="));
  EXPECT_THAT(surface[0], HasSubstr(" scene_format="));
  EXPECT_THAT(surface[0], HasSubstr(" alpha="));
  EXPECT_THAT(surface[0], HasSubstr(" offered="));

  EXPECT_THAT(line("lighting"),
              ElementsAre("INFO qm_render::renderer: lighting environment=planetary-flat "
                          "area_size=none"));
  // Mailbox was not asked for: no warning, and the timer exists on llvmpipe.
  EXPECT_THAT(shared.log, ::testing::Each(::testing::StartsWith("INFO")));
}

TEST_F(RendererTest, ABlankRendererOnASixtyFourPixelWindow) {
  SHARED_BLANK(shared);
  const Renderer& r = *shared.renderer;
  // With no scene choice, cheap_config yields Blank content.
  EXPECT_TRUE(std::holds_alternative<content::Blank>(r.content()));
  EXPECT_TRUE(r.surface_configured());
  const qm_gpu::SurfaceConfiguration& c = r.surface_configuration();
  EXPECT_EQ(c.width, 64U);
  EXPECT_EQ(c.height, 64U);
  EXPECT_EQ(c.usage, qm_gpu::TextureUsages(qm_gpu::TextureUsage::RenderAttachment));
  EXPECT_EQ(c.present_mode, qm_gpu::PresentMode::Fifo);
  EXPECT_EQ(r.present_mode(), "Fifo");
  EXPECT_EQ(c.desired_maximum_frame_latency, 2U);
  // Xvfb offers BGRA sRGB and BGRA unorm: the unorm one, drawn through its sRGB view.
  EXPECT_FALSE(is_srgb(c.format));
  EXPECT_EQ(r.view_format(), srgb_form(c.format));
  EXPECT_THAT(c.view_formats, ElementsAre(r.view_format()));
  EXPECT_TRUE(r.has_gpu_timer());
  EXPECT_FALSE(r.capture_run());
  EXPECT_FALSE(r.sequence());
  EXPECT_FALSE(r.frames_csv());
  // post().targets() stays empty here because this renderer has only Blank frames.
  EXPECT_FALSE(r.post().targets());  // a Blank frame never makes HDR targets
  EXPECT_EQ(r.backend(), "vulkan");
  EXPECT_THAT(r.adapter_name(), HasSubstr("llvmpipe"));
  // The frame history is created at its full fixed capacity.
  EXPECT_EQ(shared.renderer->frame_history().capacity(), kFrameHistoryCapacity);
}

TEST_F(RendererTest, AWindowWithoutWidthLeavesTheSurfaceUnconfigured) {
  // A width of zero with a height of 64.
  auto r = build(cheap_config(), 0, 64);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE((*r)->surface_configured());
  // The configuration still holds a width of 1 while keeping the height of 64, even though the
  // surface is left unconfigured.
  EXPECT_EQ((*r)->surface_configuration().width, 1U);
  EXPECT_EQ((*r)->surface_configuration().height, 64U);
}

TEST_F(RendererTest, TriangleBuildsItsPipeline) {
  // Passing a choice to cheap_config replaces the default Blank scene.
  auto r = build(cheap_config(choice::Triangle{}));
  ASSERT_TRUE(r) << r.error().to_string();
  const auto* triangle = std::get_if<content::Triangle>(&(*r)->content());
  ASSERT_NE(triangle, nullptr);
  EXPECT_TRUE(triangle->pipeline);
}

TEST_F(RendererTest, MailboxIsTakenWhenOffered) {
  // Xvfb offers mailbox, so asking for it gets it and nothing is logged.
  LogLines log("warn");
  RenderConfig config = cheap_config();
  config.mailbox = true;
  auto r = build(config);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ((*r)->surface_configuration().present_mode, qm_gpu::PresentMode::Mailbox);
  EXPECT_EQ((*r)->present_mode(), "Mailbox");
  EXPECT_THAT(log.lines(), IsEmpty());
}

// ---- Without timestamp queries ----

TEST_F(RendererTest, WithoutTimestampsThereIsNoTimerButTheDeviceIsStillPolled) {
  // The case's instance is recreated around the TimestampQuery feature. The renderer built after
  // this has no GPU timer and logs exactly the one warning below.
  recreate(qm_gpu::Features{qm_gpu::Feature::TimestampQuery});
  LogLines log("warn");
  auto r = build(cheap_config());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE((*r)->has_gpu_timer());
  EXPECT_THAT(
      log.lines(),
      ElementsAre("WARN qm_render::renderer: no timestamp queries on this adapter; GPU time "
                  "is unavailable"));

  // Callbacks complete only inside a poll: the renderer must poll even without a timer.
  std::atomic<std::uint64_t> done{0};
  // A copy of the device's queue; the callback is registered on it directly, outside the
  // renderer's own frame path.
  qm_gpu::Queue queue = (*r)->device().queue();
  queue.on_submitted_work_done([&] { gpu_work_done(done, 7); });
  // Registering the callback does not run it; the counter stays 0 until the poll below.
  EXPECT_EQ(done.load(), 0U);
  (*r)->poll_device();
  EXPECT_EQ(done.load(), 7U);
}

// gpu_work_done only ever raises the counter, so the order of reports does not matter. For
// example, {3, 2, 1} ends at 3 and {5, 9, 2, 9, 4} ends at 9, with the repeated 9 causing no
// change. An empty row leaves the initial 0.
TEST(GpuWorkDone, RaisesTheCounterToTheLargestValueWhateverTheOrder) {
  struct Row {
    std::vector<std::uint64_t> values;
    std::uint64_t expected;
  };
  const Row rows[] = {
      {{}, 0}, {{3}, 3}, {{1, 2, 3}, 3}, {{3, 2, 1}, 3}, {{5, 9, 2, 9, 4}, 9}, {{0}, 0},
  };
  for (const Row& row : rows) {
    std::atomic<std::uint64_t> counter{0};
    for (std::uint64_t v : row.values) gpu_work_done(counter, v);
    EXPECT_EQ(counter.load(), row.expected) << ::testing::PrintToString(row.values);
  }
  // Many threads at once still end at the maximum.
  std::atomic<std::uint64_t> counter{0};
  std::vector<std::thread> threads;
  // Four threads each report 10000 values of (i * 4 + t) % 39999. The largest i * 4 + t is 9999 *
  // 4 + 3 = 39999, which wraps to 0. The maximum is therefore 39998, from i = 9999 and t = 2.
  for (std::uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&counter, t] {
      for (std::uint64_t i = 0; i < 10000; ++i) gpu_work_done(counter, (i * 4 + t) % 39999);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.load(), 39998U);
}

// ---- The frame-times file ----

TEST_F(RendererTest, AFrameTimesFileInAMissingFolderFailsConstruction) {
  const fs::path dir = temp_dir("csv");
  RenderConfig config = cheap_config();
  // The "missing" folder is never created, so opening the file fails.
  config.frames_csv = dir / "missing" / "frames.csv";
  auto r = build(config);
  ASSERT_FALSE(r);
  // The message names the full path and appends the system's text. causes() holds only that system
  // text.
  EXPECT_EQ(r.error().to_string(),
            fmt::format("could not write the frame CSV {}: No such file or directory",
                        config.frames_csv->string()));
  EXPECT_THAT(r.error().causes(), ElementsAre("No such file or directory"));
  fs::remove_all(dir);
}

TEST_F(RendererTest, AnExistingFrameTimesFileIsReplacedByTheHeader) {
  const fs::path dir = temp_dir("csv-existing");
  const fs::path path = dir / "frames.csv";
  // Old contents are written first to show that construction truncates the file rather than
  // appending to it.
  std::ofstream(path) << "old contents\nmore\n";
  RenderConfig config = cheap_config();
  config.frames_csv = path;
  {
    LogLines log;
    auto r = build(config);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_THAT(log.with("writing frame times"),
                ElementsAre(fmt::format("INFO qm_render::renderer: writing frame times path={}",
                                        path.string())));
    ASSERT_TRUE((*r)->frames_csv());
    // The header has been written, but no frame has been.
    EXPECT_EQ((*r)->frames_csv()->next_frame(), 0U);
  }
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_THAT(text, ::testing::StartsWith(std::string(qm_engine::kFrameTimesCsvHeader) + "\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("old contents")));
  fs::remove_all(dir);
}

// ---- A capture run ----

TEST_F(RendererTest, ACaptureRunReadsBackAndKeepsItsRunAndSequence) {
  const fs::path dir = temp_dir("capture");
  // One shot, with a target that reads back every frame.
  auto script = capture::Script::parse(
      "Script(scene: Blank, window: (64, 64), timestep_hz: 60, shots: [Shot(name: \"a\", "
      "duration_seconds: 1, path: [(time: 0, position: (0, 1, 0), target: (0, 0, 0))])])");
  ASSERT_TRUE(script) << script.error().to_string();
  RenderConfig config = cheap_config();
  config.capture = CaptureConfig{
      .script = *script, .name = "shots", .target = capture::target::Every{.dir = dir, .every = 1}};
  auto r = build(config);
  ASSERT_TRUE(r) << r.error().to_string();
  // A capture target adds CopySrc to the surface usage so frames can be copied out for stills.
  EXPECT_EQ((*r)->surface_configuration().usage,
            qm_gpu::TextureUsage::RenderAttachment | qm_gpu::TextureUsage::CopySrc);
  ASSERT_TRUE((*r)->capture_run());
  // The run keeps the capture settings exactly as configured.
  EXPECT_EQ((*r)->capture_run()->settings(), *config.capture);
  ASSERT_TRUE((*r)->sequence());
  EXPECT_EQ((*r)->sequence()->sequence.shots().size(), 1U);

  // The same run without a target reads nothing back, and a script without shots has no
  // sequence.
  auto plain_script = capture::Script::parse("Script(scene: Blank, duration_seconds: 1)");
  ASSERT_TRUE(plain_script);
  // Reassigning capture drops the target, which also leaves `name` at its default.
  config.capture = CaptureConfig{.script = *plain_script};
  auto plain = build(config);
  ASSERT_TRUE(plain) << plain.error().to_string();
  // Without a target, the surface gets no CopySrc and nothing is read back. The capture run still
  // exists, but the script has no shots, so there is no sequence.
  EXPECT_EQ((*plain)->surface_configuration().usage,
            qm_gpu::TextureUsages(qm_gpu::TextureUsage::RenderAttachment));
  EXPECT_TRUE((*plain)->capture_run());
  EXPECT_FALSE((*plain)->sequence());
  fs::remove_all(dir);
}

// ---- Errors after construction ----

TEST_F(RendererTest, AValidationErrorAfterConstructionIsLoggedAndTheRendererGoesOn) {
  SHARED_BLANK(shared);
  LogLines log;
  qm_gpu::Device device = shared.renderer->device();
  // Mapped for reading and used as a vertex buffer at once: refused by the GPU layer.
  device.create_buffer({.label = "bad",
                        .size = 16,
                        .usage = qm_gpu::BufferUsage::MapRead | qm_gpu::BufferUsage::Vertex});
  // The GPU layer's error reaches the log through the renderer's error handler, tagged as
  // qm_render::renderer.
  const auto errors = log.at("ERROR");
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0],
              ::testing::StartsWith("ERROR qm_render::renderer: qm_gpu: validation error: "));
  // Polling afterwards adds no second ERROR line, and the shared renderer stays usable for later
  // cases.
  shared.renderer->poll_device();
  EXPECT_THAT(log.at("ERROR"), SizeIs(1));
}

// ---- The scene by its kind ----

TEST(RendererLoaders, BuiltinLoadersFillEveryEntry) {
  // Every entry is converted to bool, so a null function in any slot fails with that entry's name.
  const LoaderTable table = builtin_loaders();
  const std::pair<bool, std::string_view> entries[] = {
      {static_cast<bool>(table.stress), "stress"},
      {static_cast<bool>(table.stress_indirect), "stress_indirect"},
      {static_cast<bool>(table.cooked), "cooked"},
      {static_cast<bool>(table.region), "region"},
      {static_cast<bool>(table.crowd), "crowd"},
      {static_cast<bool>(table.lineup), "lineup"},
      {static_cast<bool>(table.space), "space"},
      {static_cast<bool>(table.characters), "characters"},
      {static_cast<bool>(table.litter), "litter"},
      {static_cast<bool>(table.portrait), "portrait"},
  };
  for (const auto& [filled, entry] : entries) EXPECT_TRUE(filled) << entry;
}

// Only a hand-made table can lack an entry, and building its kind is a fault of the caller.
TEST_F(RendererTest, AnEmptyLoaderEntryIsAnInternalError) {
  // The "threadsafe" death-test style re-runs the test binary for the death check instead of
  // forking a process that already has GPU threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RendererExtras extras;
  // Only the region slot is emptied. A Region choice then reaches it, and construction aborts with
  // the internal-error text.
  extras.loaders.region = nullptr;
  EXPECT_DEATH((void)build(cheap_config(choice::Region{.asset = "r"}), 64, 64, std::move(extras)),
               "internal error: the loader table has no region entry");
}

TEST_F(RendererTest, LoadedKindsStopConstructionWithTheirOwnErrors) {
  // The cooked, region, crowd and line-up scenes have their loaders: their own errors stop
  // construction.
  const fs::path empty = temp_dir("empty-cooked");
  const std::pair<SceneChoice, std::string_view> region_rows[] = {
      {choice::Region{.asset = "r"}, "r"},
      {choice::Crowd{.asset = "c", .characters = 2}, "c"},
      {choice::Lineup{.asset = "l"}, "l"},
  };
  // Region, crowd and line-up choices share one error text, which names the asset each row asked
  // for.
  for (const auto& [scene, asset] : region_rows) {
    RenderConfig config = cheap_config(scene);
    config.cooked_dir = empty;
    auto refused = build(config);
    ASSERT_FALSE(refused) << asset;
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("the cooked scene: {} isn't cooked; run qm-cooker cook --all", asset));
  }
  RenderConfig cooked = cheap_config(choice::Cooked{.area = "town"});
  cooked.cooked_dir = empty;
  auto missing = build(cooked);
  ASSERT_FALSE(missing);
  // The expected text is built from CookedSelection::find's own error, so it follows that
  // function's wording.
  EXPECT_EQ(
      missing.error().to_string(),
      "the cooked scene: " + qm_assets::CookedSelection::find(empty, "town").error().to_string());
  fs::remove_all(empty);
}

// The built-in stress loaders: the direct path's own boxes, the indirect path's GPU scene with
// the orbit as its view; a failing entry of either stops construction with the shader's text.
TEST_F(RendererTest, AStressChoiceBuildsItsPath) {
  {
    LogLines log;
    // The direct path keeps content::Stress with its own scene, logs one "built" line, and draws
    // both frames.
    auto r = build(cheap_config(choice::Stress{.draws = 4}));
    ASSERT_TRUE(r) << r.error().to_string();
    const auto* stress = std::get_if<content::Stress>(&(*r)->content());
    ASSERT_NE(stress, nullptr);
    EXPECT_TRUE(stress->scene);
    EXPECT_EQ(log.with("stress scene built draws=4").size(), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_THAT(run_frames(**r, 2), ::testing::Each(::testing::Eq("Drawn")));
  }
  {
    LogLines log;
    // The indirect path gives LoadedContent with an orbit view instead.
    auto r = build(cheap_config(choice::Stress{.draws = 4, .path = capture::StressPath::Indirect}));
    ASSERT_TRUE(r) << r.error().to_string();
    const auto* loaded = std::get_if<LoadedContent>(&(*r)->content());
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->scene);
    // Four boxes: two columns, s = 1.5.
    EXPECT_FLOAT_EQ(loaded->view.distance, 1.4f * 1.5f + 4);
    EXPECT_FLOAT_EQ(loaded->view.height, 0.8f * 1.5f + 3);
    EXPECT_EQ(loaded->view.period, 30.0f);
    EXPECT_FLOAT_EQ(loaded->view.far, 4 * (1.4f * 1.5f + 4));
    EXPECT_EQ(loaded->view.centre, (Vec3f{0, 0, 0}));
    EXPECT_EQ(log.with("stress scene (indirect) loaded").size(), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
  }
  // Both stress slots fail on every pass. The error text shows which one the path used:
  // stress.wgsl for Direct, cooked_arrays.wgsl for Indirect. `failing` is made fresh on each pass
  // because it is moved into build.
  for (const auto path : {capture::StressPath::Direct, capture::StressPath::Indirect}) {
    RendererExtras failing;
    failing.loaders.stress = [](LoadContext&, const choice::Stress&)
        -> std::expected<std::unique_ptr<StressScene>, shaders::ShaderError> {
      return std::unexpected(shaders::ShaderError::device("stress", "no room"));
    };
    failing.loaders.stress_indirect =
        [](LoadContext&,
           const choice::Stress&) -> std::expected<LoadedContent, shaders::ShaderError> {
      return std::unexpected(shaders::ShaderError::device("cooked_arrays", "no room"));
    };
    auto refused =
        build(cheap_config(choice::Stress{.draws = 4, .path = path}), 64, 64, std::move(failing));
    ASSERT_FALSE(refused);
    // A shader rejection keeps its own Shader variant in RenderError rather than being folded into
    // another kind.
    EXPECT_TRUE(std::holds_alternative<RenderError::Shader>(refused.error().value));
    EXPECT_EQ(refused.error().to_string(),
              path == capture::StressPath::Direct
                  ? "stress.wgsl was rejected by the device: no room"
                  : "cooked_arrays.wgsl was rejected by the device: no room");
  }
}

// The built-in loaders read a cooked folder: the region and the selection of the sample folder
// that qm-cooked-fixture writes.
TEST_F(RendererTest, PreviewScenesLoadFromTheCookedFolder) {
  const fs::path dir = temp_dir("preview-scenes");
  // The sample folder holds the yard region and the yard world area used below.
  qm_cooked::write_cooked_folder(dir, qm_cooked::sample_tool_folder());
  {
    LogLines log;
    RenderConfig config = cheap_config(choice::Region{.asset = "region:yard"});
    config.cooked_dir = dir;
    auto r = build(config);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto* loaded = std::get_if<LoadedContent>(&(*r)->content());
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->scene);
    // A 16 x 16 m yard: the orbit circles its centre at 1.1 x 8 m.
    EXPECT_FLOAT_EQ(loaded->view.distance, 8.8f);
    EXPECT_FLOAT_EQ(loaded->view.height, 8.8f);
    // The centre is half of the 16 m side on x and z.
    EXPECT_EQ(loaded->view.centre, (Vec3f{8, 0, 8}));
    const std::vector<std::string> lines = log.with("region scene loaded");
    ASSERT_EQ(lines.size(), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("meshes=2 instances=2 "));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("texture_path="));
    // The region loader's own line gives the region's size, pieces and models.
    EXPECT_EQ(
        log.with("cooked region asset=region:yard width=16 height=16 pieces=2 models=0").size(),
        1u);
    EXPECT_THAT(run_frames(**r, 3), ::testing::Each(::testing::Eq("Drawn")));
  }
  {
    LogLines log;
    RenderConfig config = cheap_config(choice::Cooked{.area = "yard"});
    config.cooked_dir = dir;
    auto r = build(config);
    ASSERT_TRUE(r) << r.error().to_string();
    // The area name "yard" resolves to the world entry "world:yard".
    EXPECT_EQ(log.with("cooked selection area=world:yard extent=1.25").size(), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(log.with("cooked scene loaded meshes=2 instances=2 ").size(), 1u);
    EXPECT_THAT(run_frames(**r, 2), ::testing::Each(::testing::Eq("Drawn")));
  }
  // An asset the sample folder does not hold is refused with the "isn't cooked" text.
  RenderConfig absent = cheap_config(choice::Region{.asset = "region:x"});
  absent.cooked_dir = dir;
  auto refused = build(absent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the cooked scene: region:x isn't cooked; run qm-cooker cook --all");
  fs::remove_all(dir);
}

TEST_F(RendererTest, ASpaceChoiceBuildsTheStreamedWorld) {
  const fs::path cooked = temp_dir("space");
  // The grid folder with default options holds exactly one space.
  qm_cooked::write_cooked_folder(cooked, qm_cooked::grid_cooked_folder({}));
  const std::vector<Space> found = streaming::space::find_spaces(cooked);
  ASSERT_EQ(found.size(), 1u);
  RenderConfig config = cheap_config(choice::Space{.space = found[0]});
  config.cooked_dir = cooked;
  const LogCapture log("info");
  auto r = build(config);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto* loaded = std::get_if<LoadedContent>(&(*r)->content());
  ASSERT_NE(loaded, nullptr);
  EXPECT_NE(loaded->world, nullptr);
  EXPECT_NE(loaded->scene, nullptr);
  EXPECT_TRUE(loaded->rig);
  EXPECT_EQ(loaded->spaces, found);
  const auto lines = log.lines();
  // The streamed world logs one summary line under qm_render::streaming, with the grid's four
  // columns and four rows.
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.find(
               "INFO qm_render::streaming: streamed space space=isle columns=4 rows=4 "
               "load_reach=128 environment=planetary-flat sky=Atmospheric") != std::string::npos;
  }));
  // The renderer is ended before its cooked folder is removed.
  r->reset();
  fs::remove_all(cooked);
}

// The grid's sixteen regions at 22:00: once they are all in, the light window has built over
// every one of them (one night source each), uploaded both storeys and gathered each halo.
TEST_F(RendererTest, ASpaceAtNightBuildsItsLightWindowOverEveryRegion) {
  const fs::path cooked = temp_dir("night");
  qm_cooked::write_cooked_folder(cooked, qm_cooked::grid_cooked_folder({}));
  const std::vector<Space> found = streaming::space::find_spaces(cooked);
  ASSERT_EQ(found.size(), 1u);
  RenderConfig config = cheap_config(choice::Space{.space = found[0]});
  config.cooked_dir = cooked;
  // 22 * 60 = 1320 minutes into the day.
  config.start_minutes = 22 * 60;
  const LogCapture log("warn,qm_render::lights=debug");
  // Regions load on a streaming thread of the case's own, and the maps build on a job pool.
  auto [jobs, queued] = qm::channel<std::optional<qm_engine::StreamingJob>>();
  std::thread streaming([queued = std::move(queued)]() mutable {
    qm_engine::threads::worker_loop(std::move(queued));
  });
  // One worker is enough for the map builds.
  auto pool = qm_engine::JobPool::build(1);
  ASSERT_TRUE(pool);
  qm_engine::RenderContext context = start_for(64, 64);
  // The context carries the case's streaming channel and job pool, so Renderer::create is called
  // directly instead of through build.
  context.streaming = jobs;
  context.jobs = *pool;
  std::string error;
  auto window = TestWindow::open(64, 64, &error);
  ASSERT_TRUE(window) << error;
  auto setup = make_setup(instance_, window, config);
  ASSERT_TRUE(setup) << setup.error();
  // Stops and joins the streaming thread however the case ends (after the renderer is gone).
  struct StopStreaming {
    qm_engine::StreamingSender& jobs;
    std::thread& thread;
    ~StopStreaming() {
      (void)jobs.send(std::nullopt);
      thread.join();
    }
  } stop_streaming{jobs, streaming};
  auto r = Renderer::create(*setup, context);
  ASSERT_TRUE(r) << r.error().to_string();
  auto* loaded = std::get_if<LoadedContent>(&(*r)->content());
  ASSERT_NE(loaded, nullptr);
  ASSERT_NE(loaded->world, nullptr);
  GpuScene* scene = loaded->scene->gpu_scene();
  ASSERT_NE(scene, nullptr);
  const lights::NightLights& night = scene->night_lights();
  // The night lights start in tile mode.
  EXPECT_EQ(night.mode(), LightMode::Tile);

  // The last map uploaded once every region is resident, the debounce (a quarter second of
  // real time) and the build given their time.
  const auto last_uploaded = [&] {
    // Keeps the last "light window uploaded" line, so a later upload replaces an earlier one.
    std::string last;
    for (const std::string& line : log.lines()) {
      if (line.find("light window uploaded") != std::string::npos) last = line;
    }
    return last;
  };
  const auto settled = [&] {
    const ResidencyReport& report = loaded->world->residency();
    // Settled means all of the following hold: all 16 regions are resident, none is still
    // uploading, loading or waiting, the window has no build in flight and nothing pending, and
    // the last upload counted 16 sources.
    return report.resident == 16 && report.uploading + report.loading + report.waiting == 0 &&
           !night.window().in_flight() && night.window().pending() == lights::Pending::Clean &&
           last_uploaded().find("sources=16") != std::string::npos;
  };
  // Each iteration draws a frame and must get "Drawn". The loop stops once settled or after 90 s,
  // and the check after it prints the last upload line on timeout.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(status_text((*r)->frame()), "Drawn");
  }
  ASSERT_TRUE(settled()) << "last upload: " << last_uploaded();
  EXPECT_THAT(last_uploaded(), HasSubstr("DEBUG qm_render::lights: light window uploaded"));
  const ResidencyReport& report = loaded->world->residency();
  ASSERT_TRUE(night.window().window_tile());
  // The window tile follows from the residency report's position with a 0 last argument.
  EXPECT_EQ(*night.window().window_tile(), lights::window_tile_for(report.x, report.y, 0));
  ASSERT_TRUE(night.uploaded());
  EXPECT_EQ(night.uploaded()->window_x, (*night.window().window_tile())[0]);
  EXPECT_EQ(night.uploaded()->window_z, (*night.window().window_tile())[1]);
  EXPECT_EQ(night.uploaded()->storeys, 2u);
  EXPECT_EQ(night.window().halos().size(), 16u);
  EXPECT_EQ(night.halo_count(), 16u);
  // The window holds one point source per window light.
  EXPECT_EQ(night.window().point_sources().size(), night.window().window_lights().size());
  r->reset();
  fs::remove_all(cooked);
}

TEST_F(RendererTest, TheLoaderTableMakesTheSceneOrItsError) {
  // A loader that fails gives its CookedError under the Cooked variant.
  RendererExtras failing;
  // This loader reports NotCooked for the area it was asked for, and the renderer wraps it under
  // the "the cooked scene: " prefix.
  failing.loaders.cooked =
      [](LoadContext&, const choice::Cooked& c) -> std::expected<LoadedContent, CookedError> {
    return std::unexpected(CookedError{CookedError::NotCooked{c.area}});
  };
  auto refused = build(cheap_config(choice::Cooked{.area = "x"}), 64, 64, std::move(failing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the cooked scene: x isn't cooked; run qm-cooker cook --all");

  // A loader that succeeds gives Loaded content; it saw the settings construction built.
  RendererExtras working;
  std::optional<SceneSettings> seen;
  std::string backend;
  // The loader records what construction handed it and returns empty LoadedContent, which is still
  // accepted as Loaded content.
  working.loaders.space = [&seen, &backend](
                              LoadContext& context,
                              const choice::Space&) -> std::expected<LoadedContent, CookedError> {
    seen = context.settings;
    backend = std::string(context.backend);
    return LoadedContent{};
  };
  RenderConfig config = cheap_config(choice::Space{.space = {.name = "ring"}});
  config.post.render_scale = 0.5f;
  // The 48-pixel window height and the 0.5 render scale give a render height of 24.
  auto loaded = build(config, 64, 48, std::move(working));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_TRUE(std::holds_alternative<LoadedContent>((*loaded)->content()));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->render_height, 24.0f);
  EXPECT_EQ(seen->texture_path, TextureTableMode::ArrayTextures);
  // One sample, with TAA off.
  EXPECT_EQ(seen->samples, (SamplePair{.samples = 1, .taa = false}));
  // The adapter's backend, which the scene's submission choice reads.
  EXPECT_EQ(backend, (*loaded)->backend());
  EXPECT_EQ(backend, "vulkan");
}

// ---- Through the engine's setup ----

TEST_F(RendererTest, TheBuilderGivesTheRendererOrTheErrorText) {
  std::string error;
  auto window = TestWindow::open(64, 64, &error);
  ASSERT_TRUE(window) << error;
  auto setup = make_setup(instance_, window, cheap_config());
  ASSERT_TRUE(setup) << setup.error();
  // Through the engine's builder, the result is a base pointer; the dynamic_cast confirms it is
  // this Renderer.
  auto built = qm_engine::RendererSetup::build(std::move(*setup).with_builder(renderer_builder()),
                                               start_for(64, 64));
  ASSERT_TRUE(built) << built.error();
  EXPECT_NE(dynamic_cast<Renderer*>(built->get()), nullptr);

  RenderConfig failing_config = cheap_config(choice::Cooked{.area = "a"});
  // A folder that is never created, so looking up area "a" fails.
  failing_config.cooked_dir = fs::temp_directory_path() / "qm_renderer_no_cooked_folder";
  auto failing_setup = make_setup(instance_, window, failing_config);
  ASSERT_TRUE(failing_setup) << failing_setup.error();
  auto failed = qm_engine::RendererSetup::build(
      std::move(*failing_setup).with_builder(renderer_builder()), start_for(64, 64));
  ASSERT_FALSE(failed);
  // Here the error is already text, with the same "the cooked scene: " prefix on
  // CookedSelection::find's message.
  EXPECT_EQ(
      failed.error(),
      "the cooked scene: " +
          qm_assets::CookedSelection::find(failing_config.cooked_dir, "a").error().to_string());
}

}  // namespace
}  // namespace qm_render::testing
