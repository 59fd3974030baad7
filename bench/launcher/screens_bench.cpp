// The launcher's screens rebuilt, laid out and painted every frame, against the toolkit's
// reference screen in the same run. The goal: per node, at most 1.5 × the reference's cost.
// Each case runs with a fresh layout every frame (the width changes by one pixel) and with the
// layout kept (as far as the screen allows: text that changes every frame, as a download's
// progress does, lays out again); the counter "per_node" is the time per node.
#include <benchmark/benchmark.h>

#include <functional>

#include "bench/ui/reference_screen.hpp"
#include "launcher/app/tests/app_support.hpp"
#include "ui/tests/ui_probe.hpp"

namespace {

using namespace qm_launcher;

// Rebuilds `build` every frame; the viewport's width alternates when `fresh`.
void run(benchmark::State& state, const std::function<void(qm_ui::UiTree&)>& build,
         const std::function<void(qm_ui::Ui&)>& prepare = {}) {
  const bool fresh = state.range(0) != 0;
  static const auto fonts = qm_bench::launcher_fonts();
  qm_ui::Ui ui{fonts};
  if (prepare) prepare(ui);
  double time = 0;
  std::uint32_t width = 1280;
  std::size_t nodes = 0;
  for (auto _ : state) {
    if (fresh) width = width == 1280 ? 1281 : 1280;
    auto frame = ui.frame_with(
        build, [] { return true; }, qm_ui::Viewport{width, 720, 1, 1}, time);
    benchmark::DoNotOptimize(frame.draw_list->quads.size());
    nodes = qm_ui::UiProbe::nodes(ui).size();
    time += 1.0 / 60.0;
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["per_node"] =
      benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_ReferenceScreen(benchmark::State& state) {
  qm_bench::LauncherLikeApp app;
  run(
      state, [&](qm_ui::UiTree& t) { app.frame(t); },
      [](qm_ui::Ui& ui) {
        ui.images().insert("art",
                           qm_ui::UiImage{std::vector<std::uint8_t>(16 * 9 * 4, 255), 16, 9});
      });
}
BENCHMARK(BM_ReferenceScreen)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("fresh_layout")
    ->Unit(benchmark::kMicrosecond);

void BM_SignInScreen(benchmark::State& state) {
  testing::AppUnderTest t(true);
  t->sign_in_mode = kIdle;
  run(state, [&](qm_ui::UiTree& tree) { t->frame(tree); });
}
BENCHMARK(BM_SignInScreen)->Arg(1)->Arg(0)->ArgName("fresh_layout")->Unit(benchmark::kMicrosecond);

void BM_HomeScreenEmptyFeed(benchmark::State& state) {
  testing::AppUnderTest t(true);
  t->account = testing::dev_account();
  t->branch = "dev";
  t->branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
  t->account_state = 2;
  t->update = testing::checked("9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812", "9f2c41d7e0b35a6c8d1");
  run(state, [&](qm_ui::UiTree& tree) { t->frame(tree); });
}
BENCHMARK(BM_HomeScreenEmptyFeed)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("fresh_layout")
    ->Unit(benchmark::kMicrosecond);

// The home screen with a full feed (50 entries, each with its thumbnail fetched) while a
// download runs, so that every frame rebuilds.
void BM_HomeScreenFeedWhileDownloading(benchmark::State& state) {
  testing::AppUnderTest t(true);
  t->account = testing::dev_account();
  t->branch = "dev";
  t->branch_status = {branch::BranchStatus::Unconfirmed, branch::BranchStatus::Open};
  t->account_state = 2;
  t->update = testing::checked(
      "9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812", "1c0ffee",
      update::PendingUpdate{"9f2c41d7e0b35a6c8d14f0e2b7a9c3d5e6f70812", 312, 486'400'000, 0});
  for (int i = 0; i < 50; ++i) {
    feed::FeedEntry e;
    e.kind = static_cast<feed::FeedKind>(i % 6);
    e.date = "2026-01-02";
    e.title = "Patch notes for the coming season, part " + std::to_string(i);
    e.body =
        "Docking fees are halved at every outpost on the rim this week, and the refinery queue "
        "moves twice as fast while the event lasts.";
    if (i % 3 == 0)
      e.link = feed::FeedLink{"https://example.com/news/" + std::to_string(i), "example.com"};
    e.thumbnail = "https://img.example.com/" + std::to_string(i) + ".png";
    t->thumbnails[*e.thumbnail] = thumbs::Image{
        std::vector<std::uint8_t>(512 * 288 * 4, static_cast<std::uint8_t>(i)), 512, 288};
    t->feed.push_back(std::move(e));
  }
  auto progress = std::make_shared<update::UpdateProgress>();
  progress->files = 312;
  progress->files_done = 87;
  progress->bytes = 486'400'000;
  progress->bytes_done = 173'900'000;
  update::set_phase(*progress, update::UpdatePhase::Downloading);
  t->install = InstallState{.error = {}, .progress = progress, .kind = InstallKind::Game};
  t->preview_speed = 18'600'000;
  run(state, [&](qm_ui::UiTree& tree) {
    progress->bytes_done += 1000;  // the download moves on between frames
    t->frame(tree);
  });
}
BENCHMARK(BM_HomeScreenFeedWhileDownloading)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("fresh_layout")
    ->Unit(benchmark::kMicrosecond);

}  // namespace
