/*
 * Tests run_on over a scripted FakeEventLoop and a fake renderer whose probe records what the
 * render thread did. Each EngineRun builds a fresh loop, config and renderer. Its run wraps the
 * real thread spawner, so that a chosen thread can fail to start and the names of the others are
 * recorded. A test sets the loop's steps (typically: wait for a drawn frame, send window events,
 * close) and afterwards checks the returned error text, the spawned threads, that the number of
 * live threads is back where it started, and the order of entries in the shared journal.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "engine/app.hpp"
#include "engine/tests/fakes.hpp"

namespace qm_engine {
namespace {

using namespace testing;
using std::chrono::milliseconds;

// One engine run over the scripted loop.
struct EngineRun {
  // The probe and the fake loop write to one journal, which gives the tests a single order of
  // events across threads.
  std::shared_ptr<RendererProbe> probe = std::make_shared<RendererProbe>();
  std::unique_ptr<FakeEventLoop> owned = std::make_unique<FakeEventLoop>(probe->journal);
  FakeEventLoop* loop = owned.get();  // lives as long as this record
  EngineConfig config;
  std::vector<std::string> spawned;
  std::optional<std::string> failing_thread;
  std::optional<RendererFactory> factory;

  EngineRun() {
    // One core keeps the job pool to a single thread, job-0.
    config.cores = 1;
    config.pacing = FramePacing{{1, 200}, {1, 200}};  // keep the fake renderer from spinning
  }

  std::expected<void, AppError> run() {
    // The named thread fails with EAGAIN, which run_on reports as "Resource temporarily
    // unavailable"; every other name is recorded and then started for real.
    Spawner spawner = [this, real = default_spawner()](const std::string& name, ThreadBody body)
        -> std::expected<qm_os::JoinHandle<std::monostate>, qm_os::SpawnError> {
      if (failing_thread == name) return std::unexpected(qm_os::SpawnError{EAGAIN});
      spawned.push_back(name);
      return real(name, std::move(body));
    };
    // A row's own factory is used once when set; otherwise the fake factory over this probe.
    RendererFactory f = factory ? std::move(*factory) : fake_factory(probe);
    // The loop stays in owned and run_on gets a LoopRef to it, so the test can read what the fake
    // recorded after the run.
    return run_on(std::make_unique<LoopRef>(*loop), std::move(config), std::move(f), spawner);
  }
};

// Turns a result into one comparable string: "success" or the error's text.
std::string error_text(const std::expected<void, AppError>& result) {
  return result ? std::string("success") : result.error().to_string();
}

TEST(EngineRun, ClosingTheWindowStopsEverythingInOrder) {
  // Counted before the run, so the test can check that every thread it started was joined.
  const int before = live_threads();
  EngineRun e;
  e.config.network_task = ThreadTask([journal = e.probe->journal](StopReceiver stop) {
    (void)stop.recv();
    journal->add("network stopped");
  });
  // Closing only after a frame was drawn makes sure the render thread really ran.
  e.loop->steps = {wait_for_drawn(), window_event({WindowEvent::CloseRequested{}})};
  EXPECT_EQ(error_text(e.run()), "success");
  EXPECT_EQ(live_threads(), before);
  // Render thread first (with its report), then the service threads, then the window.
  const Journal& journal = *e.probe->journal;
  const int finished = journal.index_of("renderer finished");
  const int network = journal.index_of("network stopped");
  const int window = journal.index_of("window destroyed");
  ASSERT_GE(finished, 0);
  EXPECT_LT(finished, network);
  EXPECT_LT(network, window);
  // render is spawned last, after the four service threads.
  EXPECT_EQ(e.spawned,
            (std::vector<std::string>{"job-0", "streaming", "network", "audio", "render"}));
}

TEST(EngineRun, WindowAttributesComeFromTheConfig) {
  EngineRun e;
  e.config.title = "Launcher";
  e.config.size = {1280, 720};
  e.config.logical_size = true;
  e.config.maximised = true;
  e.config.icon = std::make_shared<WindowIcon>(WindowIcon{1, 1, {1, 2, 3, 4}});
  e.loop->steps = {window_event({WindowEvent::CloseRequested{}})};
  ASSERT_TRUE(e.run());
  const WindowAttributes& a = *e.loop->attributes_seen;
  EXPECT_EQ(a.title, "Launcher");
  EXPECT_EQ(a.width, 1280u);
  EXPECT_EQ(a.height, 720u);
  EXPECT_TRUE(a.logical_size);
  EXPECT_TRUE(a.maximised);
  ASSERT_TRUE(a.icon);
  EXPECT_EQ(a.icon->rgba.size(), 4u);
  // These two lines check EngineConfig's defaults, not anything this run used.
  EXPECT_EQ(EngineConfig{}.title, "Cindral Space");
  EXPECT_EQ(EngineConfig{}.size, (PhysicalSize{1600, 900}));
}

TEST(EngineRun, EventLoopThatCannotBeCreated) {
  EngineRun e;
  auto result = run_on(std::unexpected(std::string("no display")), std::move(e.config),
                       fake_factory(e.probe));
  // A loop that could not be made is reported with the "event loop: " prefix.
  EXPECT_EQ(error_text(result), "event loop: no display");
  EXPECT_EQ(result.error().debug_string(), R"(EventLoop("no display"))");
}

TEST(EngineRun, WindowThatCannotBeCreatedStartsNothing) {
  EngineRun e;
  e.loop->window_error = "no visual";
  auto result = e.run();
  EXPECT_EQ(error_text(result), "could not create the window: no visual");
  // The window comes before every thread, so its failure leaves nothing spawned and no renderer
  // built.
  EXPECT_TRUE(e.spawned.empty());
  EXPECT_FALSE(e.probe->built);
}

struct ThreadFailureRow {
  const char* thread;
  const char* message;
};

TEST(EngineRun, ThreadsThatCannotBeSpawned) {
  const ThreadFailureRow rows[] = {
      {"job-0", "could not build the job pool: Resource temporarily unavailable"},
      {"streaming", "could not spawn the streaming thread: Resource temporarily unavailable"},
      {"audio", "could not spawn the audio thread: Resource temporarily unavailable"},
      {"render", "could not spawn the render thread: Resource temporarily unavailable"},
  };
  // Each row fails one thread; whatever started before it must be stopped again, and the window
  // must still be destroyed.
  for (const ThreadFailureRow& row : rows) {
    const int before = live_threads();
    EngineRun e;
    e.failing_thread = row.thread;
    EXPECT_EQ(error_text(e.run()), row.message);
    EXPECT_EQ(live_threads(), before) << row.thread;
    EXPECT_FALSE(e.probe->built);
    EXPECT_GE(e.probe->journal->index_of("window destroyed"), 0);
  }
}

TEST(EngineRun, FactoryFailuresReleaseTheStartedThreads) {
  struct Row {
    std::uint32_t backend;
    std::optional<std::string> surface_error;
    const char* message;
  };
  const Row rows[] = {
      {0, "no Vulkan surface for this window",
       "renderer setup failed: could not create the surface: no Vulkan surface for this window"},
      {1, std::nullopt,
       "renderer setup failed: the Direct3D 12 backend is not available on this platform"},
      {3, std::nullopt,
       "renderer setup failed: the Metal backend is not available on this platform"},
  };
  // Each row's backend value and surface error pick one failure; the run must still join the four
  // service threads and never spawn render.
  for (const Row& row : rows) {
    const int before = live_threads();
    EngineRun e;
    e.factory = fake_factory(e.probe, row.backend, row.surface_error);
    EXPECT_EQ(error_text(e.run()), row.message);
    EXPECT_EQ(e.spawned, (std::vector<std::string>{"job-0", "streaming", "network", "audio"}));
    EXPECT_EQ(live_threads(), before);
  }
}

TEST(EngineRun, VulkanChoiceBuildsTheRenderer) {
  EngineRun e;
  e.factory = fake_factory(e.probe, 2);
  e.loop->steps = {wait_for_drawn(), window_event({WindowEvent::CloseRequested{}})};
  EXPECT_EQ(error_text(e.run()), "success");
  EXPECT_TRUE(e.probe->built);
}

TEST(EngineRun, ARenderErrorEndsTheRun) {
  EngineRun e;
  // Every frame returns an error, so the first frame already ends the run.
  e.probe->on_frame = [](int) {
    return FrameStatus{FrameStatus::Error{"shader compilation failed"}};
  };
  auto result = e.run();  // Finished with the text ends the event loop by itself
  EXPECT_EQ(error_text(result), "render thread stopped: shader compilation failed");
  EXPECT_EQ(result.error().debug_string(), R"(Render("shader compilation failed"))");
}

TEST(EngineRun, ARendererThatThrowsEndsTheRun) {
  EngineRun e;
  // A throw inside a frame is reported as a panic that wraps the thrown text, and the probe still
  // records the renderer as finished.
  e.probe->throw_in_frame = true;
  EXPECT_EQ(error_text(e.run()),
            "render thread stopped: render thread panicked: the device fell over");
  EXPECT_TRUE(e.probe->finished);
}

TEST(EngineRun, AppThatClosesItselfFinishesCleanly) {
  EngineRun e;
  // The renderer asks to finish on its first frame, so the loop receives exactly Drawn, then
  // Finished.
  e.probe->on_frame = [](int) { return FrameStatus{FrameStatus::Finished{}}; };
  EXPECT_EQ(error_text(e.run()), "success");
  ASSERT_EQ(e.loop->received.size(), 2u);
  EXPECT_TRUE(e.loop->received[0].is<RenderThreadEvent::Drawn>());
  EXPECT_TRUE(e.loop->received[1].is<RenderThreadEvent::Finished>());
}

TEST(EngineRun, TheFirstErrorFromFinishedBeatsTheJoinedText) {
  EngineRun e;
  e.probe->on_frame = [](int) { return FrameStatus{FrameStatus::Error{"from the join"}}; };
  // This step hands the loop a Finished with its own text; that text is reported, not the error
  // the joined render thread carried.
  e.loop->steps = {[](FakeEventLoop& loop, EventHandler& handler) {
    handler.user_event(loop, RenderThreadEvent::Finished{std::string("reported first")});
    return true;
  }};
  EXPECT_EQ(error_text(e.run()), "render thread stopped: reported first");
}

TEST(EngineRun, AFailingEventLoopWinsButTheRenderThreadIsStillJoined) {
  const int before = live_threads();
  EngineRun e;
  e.probe->on_frame = [](int) { return FrameStatus{FrameStatus::Error{"also failed"}}; };
  e.loop->steps = {wait_until([](FakeEventLoop&) { return true; })};
  // The loop's own failure is the reported error, yet the renderer must still have finished and
  // every thread must have been joined.
  e.loop->run_error = "the display connection broke";
  // The run error is returned before the loop sees Finished.
  auto result = e.run();
  EXPECT_EQ(error_text(result), "event loop: the display connection broke");
  EXPECT_TRUE(e.probe->finished);
  EXPECT_EQ(live_threads(), before);
}

TEST(EngineRun, AWindowWithoutFocusStartsTheRenderThreadUnfocused) {
  EngineRun e;
  // The render thread's first input message must then say that focus is lost.
  e.loop->window->focused = false;
  e.loop->steps = {wait_for_drawn(), window_event({WindowEvent::CloseRequested{}})};
  ASSERT_TRUE(e.run());
  ASSERT_FALSE(e.probe->dispatched.empty());
  EXPECT_EQ(e.probe->dispatched[0], InputEvent{InputEvent::FocusLost{}});
}

struct MappingRow {
  const char* name;
  WindowEvent event;
  std::vector<AppEvent> applied;       // non-input messages the renderer received
  std::vector<InputEvent> dispatched;  // input messages
};

TEST(EngineRun, WindowEventsBecomeMessages) {
  using K = WindowEvent::Key;
  // With the window scale at 1.5 (set below), a physical pointer at 30,15 arrives as 20,10 and 30
  // wheel pixels as 20, while wheel lines ignore the scale, one line giving 16. F3 to F8 become
  // app events on a fresh press only; repeats, releases, unidentified keys and F11 send nothing to
  // the renderer.
  const std::vector<MappingRow> rows = {
      {"F3", {K{key::F3, true, false}}, {AppEvent::ToggleOverlay{}}, {}},
      {"F3 repeat", {K{key::F3, true, true}}, {}, {}},
      {"F3 release", {K{key::F3, false, false}}, {}, {}},
      {"F4", {K{key::F4, true, false}}, {AppEvent::Picker{PickerOp::Toggle{}}}, {}},
      {"F5", {K{key::F5, true, false}}, {AppEvent::ShadowStep{-1}}, {}},
      {"F6", {K{key::F6, true, false}}, {AppEvent::ShadowStep{1}}, {}},
      {"F7", {K{key::F7, true, false}}, {AppEvent::CycleShadowMode{}}, {}},
      {"F8", {K{key::F8, true, false}}, {AppEvent::CycleLightMode{}}, {}},
      {"F9", {K{key::F9, true, false}}, {}, {InputEvent::Key{key::F9, true, false}}},
      {"F10 release", {K{key::F10, false, false}}, {}, {InputEvent::Key{key::F10, false, false}}},
      {"letter repeat", {K{key::KeyA, true, true}}, {}, {InputEvent::Key{key::KeyA, true, true}}},
      {"unidentified key", {K{std::nullopt, true, false}}, {}, {}},
      {"F11 is kept on the main thread", {K{key::F11, true, false}}, {}, {}},
      {"text", {WindowEvent::TextCommitted{"é"}}, {}, {InputEvent::Text{"é"}}},
      {"pre-edit", {WindowEvent::ImePreedit{"ka"}}, {}, {InputEvent::Preedit{"ka"}}},
      {"input method off", {WindowEvent::ImeDisabled{}}, {}, {InputEvent::Preedit{""}}},
      {"input method on", {WindowEvent::ImeEnabled{}}, {}, {}},
      {"pointer at 1.5",
       {WindowEvent::PointerMoved{30, 15}},
       {},
       {InputEvent::PointerMoved{20, 10}}},
      {"pointer left", {WindowEvent::PointerLeft{}}, {}, {InputEvent::PointerLeft{}}},
      {"back button",
       {WindowEvent::PointerButton{true, InputButton::Other{3}}},
       {},
       {InputEvent::PointerButton{true, InputButton::Other{3}}}},
      {"wheel lines ignore the scale",
       {WindowEvent::WheelLines{0, 1}},
       {},
       {InputEvent::Wheel{0, 16}}},
      {"wheel pixels are scaled",
       {WindowEvent::WheelPixels{0, 30}},
       {},
       {InputEvent::Wheel{0, 20}}},
      {"modifiers",
       {WindowEvent::ModifiersChanged{{true, false, true, false}}},
       {},
       {InputEvent::Modifiers{true, false, true, false}}},
      {"focus gained", {WindowEvent::Focused{true}}, {}, {InputEvent::FocusGained{}}},
      {"scale factor", {WindowEvent::ScaleFactorChanged{2.0}}, {AppEvent::ScaleFactor{2.0}}, {}},
      {"resize", {WindowEvent::Resized{{800, 600}}}, {AppEvent::Resized{800, 600}}, {}},
      {"resize to zero", {WindowEvent::Resized{{0, 600}}}, {AppEvent::Resized{0, 600}}, {}},
      {"exposed", {WindowEvent::Exposed{}}, {AppEvent::Redraw{}}, {}},
      {"other", {WindowEvent::Other{}}, {}, {}},
  };
  for (const MappingRow& row : rows) {
    EngineRun e;
    e.loop->window->scale = 1.5;
    // The event is sent after the first drawn frame, so the render thread is running when it
    // arrives.
    e.loop->steps = {wait_for_drawn(), window_event(row.event),
                     window_event({WindowEvent::CloseRequested{}})};
    ASSERT_TRUE(e.run()) << row.name;
    EXPECT_EQ(e.probe->applied, row.applied) << row.name;
    EXPECT_EQ(e.probe->dispatched, row.dispatched) << row.name;
  }
}

TEST(EngineRun, TheMonitorsRefreshReachesTheRenderThread) {
  EngineRun e;
  e.loop->steps = {wait_for_drawn(), window_event({WindowEvent::CloseRequested{}})};
  ASSERT_TRUE(e.run());
  EXPECT_EQ(e.probe->refresh_seen, 60000u);  // the fake monitor's 60 Hz
}

TEST(EngineRun, F11TogglesBorderlessFullScreen) {
  EngineRun e;
  using K = WindowEvent::Key;
  // Only fresh presses toggle, and the repeat and the release are ignored, so two presses give on,
  // then off.
  e.loop->steps = {
      wait_for_drawn(),
      window_event({K{key::F11, true, false}}),
      window_event({K{key::F11, true, true}}),  // held: no flicker
      window_event({K{key::F11, false, false}}),
      window_event({K{key::F11, true, false}}),
      window_event({WindowEvent::CloseRequested{}}),
  };
  ASSERT_TRUE(e.run());
  EXPECT_EQ(e.loop->window->fullscreen_calls, (std::vector<bool>{true, false}));
}

TEST(EngineRun, ImeRequestsReachTheWindow) {
  EngineRun e;
  // An area is requested on the first and second drawn frames only. The identical second request
  // adds no call, and the first frame without a request disallows the input method.
  e.probe->ime_request = [](int drawn) -> std::optional<ImeArea> {
    if (drawn >= 1 && drawn < 3) return ImeArea{4, 8, 100, 20};
    return std::nullopt;
  };
  e.loop->steps = {
      wait_until([](FakeEventLoop& loop) { return loop.window->ime_calls.size() >= 3; }),
      window_event({WindowEvent::CloseRequested{}}),
  };
  ASSERT_TRUE(e.run());
  EXPECT_EQ(e.loop->window->ime_calls,
            (std::vector<std::string>{"allow", "area 4.000000,8.000000", "disallow"}));
}

TEST(EngineRun, RunTimeStartsAtTheFirstFrame) {
  LogCapture log;
  EngineRun e;
  e.config.run_time = milliseconds(30);
  e.probe->on_frame = [](int frame) {
    if (frame == 1) std::this_thread::sleep_for(milliseconds(40));  // a slow first frame
    return FrameStatus{FrameStatus::Drawn{}};
  };
  const Instant start = Clock::now();
  EXPECT_EQ(error_text(e.run()), "success");
  ASSERT_EQ(e.loop->deadlines_requested.size(), 1u);
  // The 30 ms run time counts from the end of the 40 ms first frame, so the deadline lies at least
  // 40 + 30 = 70 ms after start.
  EXPECT_GE(e.loop->deadlines_requested[0] - start, milliseconds(70));
  EXPECT_EQ(log.count("run time reached; closing"), 1);
}

TEST(EngineRun, AnEndlessRunTimeSaturates) {
  EngineRun e;
  // Adding the maximum duration to now would overflow; the requested deadline must saturate at
  // Instant::max instead.
  e.config.run_time = std::chrono::nanoseconds::max();
  e.loop->steps = {wait_for_drawn(), window_event({WindowEvent::CloseRequested{}})};
  ASSERT_TRUE(e.run());
  ASSERT_EQ(e.loop->deadlines_requested.size(), 1u);
  EXPECT_EQ(e.loop->deadlines_requested[0], Instant::max());
}

TEST(EngineRun, MaximisedStateFollowsTheWindowUnlessMinimised) {
  EngineRun e;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  e.config.maximised_state = flag;
  std::vector<bool> seen;
  // Sets the fake window's flags; the Resized that follows is what makes the engine read them.
  auto set = [](bool maximised, bool minimised) {
    return [=](FakeEventLoop& loop, EventHandler&) {
      loop.window->maximised = maximised;
      loop.window->minimised = minimised;
      return true;
    };
  };
  auto note = [&](FakeEventLoop&, EventHandler&) {
    seen.push_back(flag->load());
    return true;
  };
  e.loop->steps = {
      wait_for_drawn(),
      set(true, false),
      window_event({WindowEvent::Resized{{800, 600}}}),
      note,
      set(false, true),
      window_event({WindowEvent::Resized{{800, 600}}}),
      note,  // minimised
      set(false, false),
      window_event({WindowEvent::Resized{{0, 0}}}),
      note,  // zero size
      window_event({WindowEvent::CloseRequested{}}),
  };
  ASSERT_TRUE(e.run());
  // A resize of a normal maximised window records true; a minimised window or a zero size leaves
  // that last value in place.
  EXPECT_EQ(seen, (std::vector<bool>{true, true, true}));
  EXPECT_FALSE(flag->load());  // recorded again on close
}

}  // namespace
}  // namespace qm_engine
