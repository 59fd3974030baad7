#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "engine/app.hpp"
#include "engine/tests/fakes.hpp"

namespace qm_engine {
namespace {

using namespace testing;
using std::chrono::milliseconds;

const FramePacing kUnpaced{{0, 0}, {0, 0}};

struct Harness {
  std::shared_ptr<RendererProbe> probe = std::make_shared<RendererProbe>();
  std::shared_ptr<RecordingProxy> proxy = std::make_shared<RecordingProxy>();
  std::optional<qm::Sender<AppEvent>> sender;
  std::optional<qm::Receiver<AppEvent>> receiver;
  // Before the loop's first frame and so before the origin of its frame grid.
  const Instant made = Clock::now();

  Harness() {
    auto [tx, rx] = qm::channel<AppEvent>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  void send(AppEvent event) { ASSERT_TRUE(sender->send(std::move(event))); }

  app::RenderStart start(PhysicalSize size = {64, 64}, FramePacing pacing = kUnpaced) {
    return app::RenderStart{
        .setup = fake_setup(probe),
        .context = test_context(size),
        .pacing = pacing,
        .receiver = std::move(*receiver),
        .proxy = proxy,
    };
  }
};

// Finished once `n` frames were drawn.
std::function<FrameStatus(int)> finish_at(int n) {
  return [n](int frame) {
    return frame >= n ? FrameStatus{FrameStatus::Finished{}} : FrameStatus{FrameStatus::Drawn{}};
  };
}

TEST(RenderLoop, QuitEndsTheLoopInTheMiddleOfADrain) {
  Harness h;
  h.send(AppEvent::ToggleOverlay{});
  h.send(AppEvent::Input{InputEvent::Key{key::KeyZ, true, false}});
  h.send(AppEvent::Quit{});
  h.send(AppEvent::CycleLightMode{});
  EXPECT_EQ(app::render_thread_entry(h.start()), std::nullopt);
  EXPECT_EQ(h.probe->applied, std::vector<AppEvent>{AppEvent::ToggleOverlay{}});
  EXPECT_EQ(h.probe->dispatched.size(), 1u);
  EXPECT_EQ(h.probe->frames(), 0);  // no frame after Quit
  EXPECT_TRUE(h.probe->finished);   // the end-of-run report still ran
  EXPECT_EQ(h.proxy->events(),
            std::vector<RenderThreadEvent>{RenderThreadEvent::Finished{std::nullopt}});
}

TEST(RenderLoop, DrawnIsPostedOnceThenFinished) {
  Harness h;
  h.probe->on_frame = finish_at(4);
  EXPECT_EQ(app::render_thread_entry(h.start()), std::nullopt);
  EXPECT_EQ(h.probe->frames(), 4);
  EXPECT_EQ(h.proxy->events(),
            (std::vector<RenderThreadEvent>{RenderThreadEvent::Drawn{},
                                            RenderThreadEvent::Finished{std::nullopt}}));
}

TEST(RenderLoop, FinishedBeforeAnyFrameStillPostsDrawnFirst) {
  Harness h;
  h.probe->on_frame = finish_at(1);
  EXPECT_EQ(app::render_thread_entry(h.start()), std::nullopt);
  EXPECT_EQ(h.proxy->events(),
            (std::vector<RenderThreadEvent>{RenderThreadEvent::Drawn{},
                                            RenderThreadEvent::Finished{std::nullopt}}));
}

TEST(RenderLoop, AFrameErrorEndsTheLoopWithItsText) {
  Harness h;
  h.probe->on_frame = [](int frame) {
    return frame == 3 ? FrameStatus{FrameStatus::Error{"the device was lost"}}
                      : FrameStatus{FrameStatus::Drawn{}};
  };
  EXPECT_EQ(app::render_thread_entry(h.start()), "the device was lost");
  EXPECT_EQ(h.probe->frames(), 3);
  EXPECT_TRUE(h.probe->finished);
  EXPECT_EQ(h.proxy->events(),
            (std::vector<RenderThreadEvent>{
                RenderThreadEvent::Drawn{},
                RenderThreadEvent::Finished{std::string("the device was lost")}}));
}

TEST(RenderLoop, ARendererThatThrowsIsReportedAndDisposedOf) {
  LogCapture log;
  Harness h;
  h.probe->throw_in_frame = true;
  const auto result = app::render_thread_entry(h.start());
  EXPECT_EQ(result, "render thread panicked: the device fell over");
  EXPECT_TRUE(h.probe->finished);  // disposed of while the failure unwound
  EXPECT_EQ(h.proxy->events(), std::vector<RenderThreadEvent>{RenderThreadEvent::Finished{result}});
  EXPECT_EQ(log.count("ERROR qm_engine::app: render thread panicked: the device fell over"), 1);
}

TEST(RenderLoop, ConstructionFailureGivesItsTextAndNoReport) {
  Harness h;
  auto start = h.start();
  start.setup = std::move(start.setup)
                    .with_builder(renderer_builder(
                        [](RendererSetup&,
                           RenderContext) -> std::expected<std::unique_ptr<Renderer>, std::string> {
                          return std::unexpected(std::string("no suitable GPU adapter"));
                        }));
  EXPECT_EQ(app::render_thread_entry(std::move(start)), "no suitable GPU adapter");
  EXPECT_FALSE(h.probe->finished);
  EXPECT_EQ(h.proxy->events(), std::vector<RenderThreadEvent>{RenderThreadEvent::Finished{
                                   std::string("no suitable GPU adapter")}});
}

TEST(RenderLoop, AThrowingConstructorIsReportedAsAPanic) {
  Harness h;
  auto start = h.start();
  start.setup = std::move(start.setup)
                    .with_builder(renderer_builder(
                        [](RendererSetup&,
                           RenderContext) -> std::expected<std::unique_ptr<Renderer>, std::string> {
                          throw 42;  // carries no text
                        }));
  EXPECT_EQ(app::render_thread_entry(std::move(start)), "render thread panicked: no message");
}

TEST(RenderLoop, AClosedChannelIsANormalEnd) {
  Harness h;
  auto start = h.start({0, 0});  // paused: blocks in the channel
  h.sender.reset();
  EXPECT_EQ(app::render_thread_entry(std::move(start)), std::nullopt);
  EXPECT_EQ(h.probe->frames(), 0);
}

TEST(RenderLoop, AClosedChannelEndsAnUnpacedLoopToo) {
  Harness h;
  h.send(AppEvent::ToggleOverlay{});
  h.sender.reset();  // the main thread is gone without a Quit
  EXPECT_EQ(app::render_thread_entry(h.start()), std::nullopt);
  EXPECT_EQ(h.probe->applied, std::vector<AppEvent>{AppEvent::ToggleOverlay{}});  // drained first
  EXPECT_EQ(h.probe->frames(), 0);
}

TEST(RenderLoop, ContextReachesTheRenderer) {
  Harness h;
  h.probe->on_frame = finish_at(1);
  auto start = h.start({320, 200});
  start.context.scale = 1.25;
  (void)app::render_thread_entry(std::move(start));
  EXPECT_EQ(h.probe->size_seen, (PhysicalSize{320, 200}));
  EXPECT_EQ(h.probe->scale_seen, 1.25);
}

// Runs the loop on a thread of its own for the tests that talk to it while it runs.
struct Running {
  std::thread thread;
  std::optional<std::string> result;
  explicit Running(app::RenderStart start)
      : thread([this, s = std::make_shared<app::RenderStart>(std::move(start))]() mutable {
          result = app::render_thread_entry(std::move(*s));
        }) {}
  ~Running() {
    if (thread.joinable()) thread.join();
  }
  void join() { thread.join(); }
};

// Polls until `condition` holds (the loop runs on another thread), for at most 5 s.
template <class F>
bool eventually(F condition) {
  const auto give_up = Clock::now() + std::chrono::seconds(5);
  while (!condition()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

TEST(RenderLoop, ZeroSizeAtStartPausesUntilAResize) {
  Harness h;
  h.probe->on_frame = finish_at(2);
  Running run(h.start({0, 0}));
  h.send(AppEvent::Input{InputEvent::PointerMoved{1, 2}});
  ASSERT_TRUE(eventually([&] { return h.probe->dispatched.size() == 1; }));  // still handled
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(h.probe->frames(), 0);
  h.send(AppEvent::Resized{0, 480});
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(h.probe->frames(), 0);  // one side still zero
  h.send(AppEvent::Resized{640, 480});
  run.join();
  EXPECT_EQ(h.probe->frames(), 2);
  EXPECT_EQ(h.probe->applied,
            (std::vector<AppEvent>{AppEvent::Resized{0, 480}, AppEvent::Resized{640, 480}}));
}

TEST(RenderLoop, ResizeToZeroWhileRunningPausesAfterTheRendererHearsIt) {
  Harness h;
  std::atomic<bool> resized{false};
  h.probe->on_frame = [&](int frame) {
    if (frame == 1) {
      // Minimised from within the first frame: the loop must stop drawing.
      (void)h.sender->send(AppEvent::Resized{0, 0});
      resized = true;
    }
    return frame >= 2 ? FrameStatus{FrameStatus::Finished{}} : FrameStatus{FrameStatus::Drawn{}};
  };
  Running run(h.start());
  ASSERT_TRUE(eventually([&] { return resized.load(); }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.probe->mutex);
    return !h.probe->applied.empty();
  }));
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(h.probe->frames(), 1);
  h.send(AppEvent::Resized{64, 64});
  run.join();
  EXPECT_EQ(h.probe->frames(), 2);
}

TEST(RenderLoop, ASkippedFrameWaitsForAMessageBeforeTryingAgain) {
  Harness h;
  h.probe->on_frame = [](int frame) {
    return frame == 1 ? FrameStatus{FrameStatus::Skipped{}} : FrameStatus{FrameStatus::Finished{}};
  };
  Running run(h.start());
  run.join();
  ASSERT_EQ(h.probe->frames(), 2);
  EXPECT_GE(h.probe->frame_starts[1] - h.probe->frame_starts[0], milliseconds(7));
}

TEST(RenderLoop, PacedFramesFollowTheGrid) {
  Harness h;
  h.probe->on_frame = finish_at(4);
  Running run(h.start({64, 64}, FramePacing{{1, 100}, {1, 10}}));
  run.join();
  ASSERT_EQ(h.probe->frames(), 4);
  // 100 fps: frames land on a 10 ms grid, never two in one interval. The grid's origin is not
  // visible here (the renderer may note its first frame late on a loaded machine), but it lies
  // after the harness was made.
  for (int i = 1; i < 4; ++i) {
    EXPECT_GE(h.probe->frame_starts[i] - h.made, milliseconds(10 * i));
  }
}

TEST(RenderLoop, FocusChangesRepaceAndForgetThePreviousFrameEnd) {
  LogCapture log;
  Harness h;
  h.probe->on_frame = [&](int frame) {
    if (frame == 2) {
      (void)h.sender->send(AppEvent::Input{InputEvent::FocusGained{}});  // unchanged: unpaced
      (void)h.sender->send(AppEvent::Input{InputEvent::FocusLost{}});    // to 50 fps
    }
    return frame >= 4 ? FrameStatus{FrameStatus::Finished{}} : FrameStatus{FrameStatus::Drawn{}};
  };
  Running run(h.start({64, 64}, FramePacing{{0, 0}, {1, 50}}));
  run.join();
  ASSERT_EQ(h.probe->present_intervals.size(), 3u);  // frames 1 to 3 were drawn
  EXPECT_EQ(h.probe->present_intervals[0], std::nullopt);
  EXPECT_NE(h.probe->present_intervals[1], std::nullopt);
  EXPECT_EQ(h.probe->present_intervals[2], std::nullopt);  // across the change
  // Unfocused at 50 fps from frame 2 on: frames 3 and 4 lie on a 20 ms grid after it. The grid
  // starts where the loop took frame 2, which the renderer notes a moment later, a long moment on
  // a loaded machine; frame 1's note comes before it in any case.
  EXPECT_GE(h.probe->frame_starts[3] - h.probe->frame_starts[0], milliseconds(40));
  EXPECT_EQ(log.count("frame pacing"), 1);
  EXPECT_EQ(log.count("focused=false fps=50"), 1);
  // The focus events reached the UI and translation like any input.
  EXPECT_EQ(h.probe->dispatched.size(), 2u);
  EXPECT_EQ(h.probe->applied, std::vector<AppEvent>{AppEvent::Camera{CameraInput::ReleaseAll{}}});
}

struct HoldRow {
  const char* name;
  Presentation presentation;
  std::optional<std::uint32_t> refresh_millihertz;
  std::optional<milliseconds> held_to;  // none: frames are drawn back to back
};

// An unpaced loop is held to the display's refresh wherever presenting does not hold it.
TEST(RenderLoop, UnpacedFramesFollowTheDisplayWherePresentingDoesNotWait) {
  const HoldRow rows[] = {
      {"immediate or mailbox", Presentation::DoesNotWait, 100'000, milliseconds(10)},
      {"an unknown refresh", Presentation::WaitsForDisplay, std::nullopt, milliseconds(16)},
      {"a refresh of 0", Presentation::DoesNotWait, 0, milliseconds(16)},
      {"first-in-first-out", Presentation::WaitsForDisplay, 100'000, std::nullopt},
      {"a capture", Presentation::AsFastAsPossible, std::nullopt, std::nullopt},
  };
  for (const HoldRow& row : rows) {
    LogCapture log;
    Harness h;
    h.probe->presentation = row.presentation;
    h.probe->on_frame = finish_at(4);
    auto start = h.start();
    start.context.refresh_millihertz = row.refresh_millihertz;
    EXPECT_EQ(app::render_thread_entry(std::move(start)), std::nullopt) << row.name;
    ASSERT_EQ(h.probe->frames(), 4) << row.name;
    EXPECT_EQ(log.count("unpaced frames follow the display"), row.held_to ? 1 : 0) << row.name;
    if (row.held_to) {
      // On the refresh grid: never two frames in one refresh. As above, the grid starts after
      // the harness was made, and the first frame's note may come late.
      for (int i = 1; i < 4; ++i) {
        EXPECT_GE(h.probe->frame_starts[i] - h.made, *row.held_to * i) << row.name;
      }
    }
  }
  LogCapture log;
  Harness h;
  h.probe->presentation = Presentation::DoesNotWait;
  h.probe->on_frame = finish_at(1);
  auto start = h.start();
  start.context.refresh_millihertz = 144'000;
  (void)app::render_thread_entry(std::move(start));
  EXPECT_EQ(log.count("unpaced frames follow the display fps=144 refresh_known=true"), 1);
}

// The first look that came sooner than one per `interval` allows, if any: look k (from 0) before
// `from` plus k - `early` intervals. Timers that wake late only push looks later; a loop that
// looks again without waiting comes too soon within a few looks.
std::optional<std::size_t> look_too_soon(const std::vector<Instant>& looks, Instant from,
                                         Duration interval, std::size_t early) {
  for (std::size_t k = early; k < looks.size(); ++k) {
    if (looks[k] < from + static_cast<std::int64_t>(k - early) * interval) return k;
  }
  return std::nullopt;
}

// The times of the first 40 looks in ms after `from`, for a failure's message.
std::string offsets_ms(const std::vector<Instant>& looks, Instant from) {
  std::string text;
  for (std::size_t k = 0; k < std::min<std::size_t>(looks.size(), 40); ++k) {
    const std::chrono::duration<double, std::milli> after = looks[k] - from;
    text += fmt::format(" {:.1f}", after.count());
  }
  return looks.size() > 40 ? text + " ..." : text;
}

// A renderer with nothing new to show is asked again at the frame rate, or after a short wait
// where nothing paces the loop, never back to back; a message still reaches it at once.
TEST(RenderLoop, AnUnchangedScreenDoesNotSpinTheLoop) {
  const std::pair<Presentation, int> rows[] = {
      {Presentation::DoesNotWait, 10},      // held to 100 Hz: a look every 10 ms
      {Presentation::AsFastAsPossible, 8},  // unpaced: a short wait after each look
  };
  for (const auto& [presentation, every_ms] : rows) {
    Harness h;
    h.probe->presentation = presentation;
    h.probe->on_frame = [](int frame) {
      return frame == 1 ? FrameStatus{FrameStatus::Drawn{}} : FrameStatus{FrameStatus::Unchanged{}};
    };
    auto start = h.start();
    start.context.refresh_millihertz = 100'000;
    Running run(std::move(start));
    std::this_thread::sleep_for(milliseconds(300));
    h.send(AppEvent::Input{InputEvent::PointerMoved{3, 4}});
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(h.probe->mutex);
      return !h.probe->dispatched.empty();
    }));
    h.send(AppEvent::Quit{});
    run.join();
    ASSERT_GE(h.probe->frames(), 5) << every_ms;
    // Counted from before the first frame, look k never comes before k - 2 intervals have
    // passed. Two looks may come early: the one straight after the drawn frame, which the
    // unpaced loop does not hold back, and the one the message brings.
    const std::vector<Instant>& looks = h.probe->frame_starts;
    const auto soon = look_too_soon(looks, h.made, milliseconds(every_ms), 2);
    EXPECT_FALSE(soon) << every_ms << " ms: look " << *soon << " of those at (ms)"
                       << offsets_ms(looks, h.made);
    EXPECT_EQ(h.probe->present_intervals.size(), 1u);  // only the first frame was recorded
    EXPECT_EQ(h.proxy->events(),
              (std::vector<RenderThreadEvent>{RenderThreadEvent::Drawn{},
                                              RenderThreadEvent::Finished{std::nullopt}}));
  }
}

TEST(RenderLoop, InputTheUiDidNotTakeDrivesTheCamera) {
  Harness h;
  h.probe->take_input = false;
  h.send(AppEvent::Input{InputEvent::Key{key::ArrowUp, true, false}});
  h.send(AppEvent::Quit{});
  (void)app::render_thread_entry(h.start());
  EXPECT_EQ(h.probe->applied, (std::vector<AppEvent>{AppEvent::Camera{CameraInput::Key{8, true}},
                                                     AppEvent::Picker{PickerOp::Move{-1}}}));
}

TEST(RenderLoop, TextInputAreaChangesArePostedOnce) {
  Harness h;
  const ImeArea field{10, 20, 200, 24};
  const ImeArea moved{10, 60, 200, 24};
  h.probe->ime_request = [&](int drawn) -> std::optional<ImeArea> {
    switch (drawn) {
      case 1:
      case 2: return field;
      case 3: return moved;
      default: return std::nullopt;
    }
  };
  h.probe->on_frame = finish_at(6);
  (void)app::render_thread_entry(h.start());
  EXPECT_EQ(h.proxy->events(), (std::vector<RenderThreadEvent>{
                                   RenderThreadEvent::Drawn{},
                                   RenderThreadEvent::Ime{true, field},
                                   RenderThreadEvent::Ime{true, moved},
                                   RenderThreadEvent::Ime{false, ImeArea{}},
                                   RenderThreadEvent::Finished{std::nullopt},
                               }));
}

}  // namespace
}  // namespace qm_engine
