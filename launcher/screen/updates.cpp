// The "Updates" card: whether the game of the branch in use is checked, current or has an
// update to download, a waiting launcher update, and while an install runs or after it failed,
// its progress or failure view. Every button becomes an Action.
#include <cmath>

#include <fmt/format.h>

#include "base/numeric.hpp"
#include "launcher/app/launcher_app.hpp"
#include "launcher/progress_text.hpp"
#include "launcher/screen/looks.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::screen {

using namespace looks;
namespace w = qm_ui::widgets;
using qm_ui::TextStyle;
using qm_ui::UiTree;
using update::UpdatePhase;

namespace {

// Only exactly 1 is singular, so 0 gives "0 files".
std::string files_text(std::uint64_t files) {
  return files == 1 ? std::string("1 file") : fmt::format("{} files", files);
}

// A saturating subtraction: minus(5, 8) is 0, not a wrapped-around huge value.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

void title(UiTree& tree, std::string_view text) { tree.text(text, looks::title()); }
void detail(UiTree& tree, std::string_view text) { tree.text(text, looks::body()); }

}  // namespace

// ---------------------------------------------------------------- state
UpdatesState updates_state(const LauncherApp& app) {
  using Kind = UpdatesState::Kind;
  // Starts as Kind::Checking, which the early return below hands back unchanged.
  UpdatesState s;
  // A failed native check leaves a string in the variant instead of a NativeCheck.
  const bool native_failed = app.update && std::holds_alternative<std::string>(app.update->native);
  // With no update result yet, or with a recheck running after a failure, the card stays on the
  // checking spinner rather than showing Unchecked.
  if (!app.update || (app.update_checking && native_failed)) return s;
  // An unset branch means the first one, index 0.
  const std::size_t i = app.update_branch.value_or(0);
  // The branch's server is tested before the failure case. A branch without a server therefore
  // shows "Nothing to install" even when the native check failed.
  if (i >= app.branches.size() || !app.branches[i].server) {
    s.kind = Kind::NoServer;
    return s;
  }
  if (native_failed) {
    s.kind = Kind::Unchecked;
    return s;
  }
  // A waiting launcher update takes precedence over any game update until it is dismissed.
  if (app.update->launcher && !app.launcher_update_dismissed) {
    s.kind = Kind::Offer;
    s.offer = InstallKind::Launcher;
    s.pending = *app.update->launcher;
    return s;
  }
  // native_failed is false at this point, so the variant does not hold the error string.
  const auto& native = std::get<update::NativeCheck>(app.update->native);
  if (!native.pending) {
    s.kind = Kind::Current;
    s.installed = app.update->installed.value_or("");
    return s;
  }
  // A dismissed game update becomes Declined rather than disappearing, because the server still
  // needs that build.
  s.kind = app.game_update_dismissed ? Kind::Declined : Kind::Offer;
  s.offer = InstallKind::Game;
  s.pending = *native.pending;
  return s;
}

// ---------------------------------------------------------------- texts
ProgressTexts progress_texts(UpdatePhase phase, std::uint64_t files, std::uint64_t files_done,
                             std::uint64_t bytes, std::uint64_t bytes_done,
                             std::optional<double> speed) {
  ProgressTexts t;
  // bytes_done / max(bytes, 1), capped at 1. For example, 150 of 100 bytes gives 1.0, and a total
  // of 0 divides by 1 rather than by zero.
  t.fraction = std::min(1.0, static_cast<double>(bytes_done) /
                                 static_cast<double>(std::max<std::uint64_t>(bytes, 1)));
  // Only Downloading sets a pace, so t.pace stays empty in the other phases.
  switch (phase) {
    case UpdatePhase::Checking: t.line = "Preparing"; break;
    case UpdatePhase::Installing: t.line = "Installing"; break;
    case UpdatePhase::Starting: t.line = "Finishing"; break;
    case UpdatePhase::Downloading: {
      // For example: "{size done} of {size total} · 3 of 12 files".
      t.line = fmt::format("{} of {} \u00b7 {} of {}", format_size(bytes_done), format_size(bytes),
                           files_done, files_text(files));
      // A retried file counts twice, so bytes_done may pass bytes: nothing is then left; and a
      // measured speed may be 0 or less when samples restart.
      if (!speed || !std::isfinite(*speed) || *speed <= 0) {
        t.pace = "Measuring speed";
        break;
      }
      // Seconds left are the remaining bytes divided by the speed. For example, 50,000,000 bytes
      // left at 5,000,000 B/s gives 10, which is floored before it goes to time_left.
      const double left = static_cast<double>(minus(bytes, bytes_done)) / *speed;
      t.pace = fmt::format("{}/s \u00b7 {}", format_size(qm::saturate_cast<std::uint64_t>(*speed)),
                           time_left(qm::floor_to<std::uint64_t>(left)));
      break;
    }
  }
  return t;
}

std::string install_failure_text(UpdatePhase phase, std::string_view error) {
  // This default headline is the one kept for Checking.
  std::string_view headline = "Couldn't reach the update server";
  switch (phase) {
    case UpdatePhase::Checking: break;
    case UpdatePhase::Downloading: headline = "The download didn't finish"; break;
    case UpdatePhase::Installing: headline = "Couldn't install the update"; break;
    case UpdatePhase::Starting: headline = "Couldn't start the game"; break;
  }
  while (!error.empty() && error.back() == '.') error.remove_suffix(1);
  // An error of nothing but full stops would leave an empty sentence between two stops.
  if (error.empty()) return fmt::format("{}. What arrived is kept.", headline);
  // For example, Installing with the error "Disk full." gives "Couldn't install the update. Disk
  // full. What arrived is kept."
  return fmt::format("{}. {}. What arrived is kept.", headline, error);
}

// ---------------------------------------------------------------- progress and failure
void progress_lines(UiTree& tree, std::string_view line, double fraction) {
  // The phase line sits at the left and the percentage at the right. A fraction of 0.426 shows as
  // "43%".
  qm_ui::Node row = centred_row(tree, "lines", 8);
  row.layout.justify_content = qm_ui::layout::Justify::SpaceBetween;
  with_children(tree, std::move(row), [&] {
    tree.styled_text(TextStyle::Note, line);
    tree.styled_text(TextStyle::Note, fmt::format("{:.0f}%", fraction * 100));
  });
}

// After a cancel is requested the label reads "Cancelling" and the button stays disabled. It is
// enabled only while downloading with no cancel pending.
void pace_row(UiTree& tree, std::string_view pace, bool cancel, UpdatePhase phase,
              std::vector<Action>& actions) {
  qm_ui::Node row = centred_row(tree, "pace", 8);
  row.layout.justify_content = qm_ui::layout::Justify::SpaceBetween;
  with_children(tree, std::move(row), [&] {
    tree.styled_text(TextStyle::Note, pace);
    const auto clicked =
        w::button(tree, w::Button{.key = "cancel",
                                  .label = cancel ? "Cancelling" : "Cancel",
                                  .variant = w::Variant::Ghost,
                                  .size = w::Size::Small,
                                  .disabled = cancel || phase != UpdatePhase::Downloading});
    if (clicked.clicked) actions.push_back(Action::CancelInstall{});
  });
}

// Both buttons only queue Actions: RetryInstall and CloseInstallError.
void update_error_actions(UiTree& tree, std::vector<Action>& actions) {
  with_children(tree, centred_row(tree, "error-actions", 10), [&] {
    if (w::button(tree, w::Button{.key = "retry", .label = "Try again"}).clicked)
      actions.push_back(Action::RetryInstall{});
    if (w::button(tree,
                  w::Button{.key = "dismiss", .label = "Not now", .variant = w::Variant::Ghost})
            .clicked)
      actions.push_back(Action::CloseInstallError{});
  });
}

// Dereferences app.install, so it must only be called while an install exists, as updates_card
// does.
void update_panel(LauncherApp& app, UiTree& tree, double time, std::vector<Action>& actions) {
  const InstallState& install = *app.install;
  if (install.kind == InstallKind::Launcher) {
    title(tree, "Updating the launcher");
  } else {
    // The build stays empty when there is no update result or its native check failed, which
    // leaves the title as "Updating to build ".
    std::string build;
    if (app.update)
      if (const auto* native = std::get_if<update::NativeCheck>(&app.update->native))
        build = short_build(native->manifest.build);
    title(tree, fmt::format("Updating to build {}", build));
  }
  // Used when install.progress is empty, so the reads below always have an object to read from.
  static const update::UpdateProgress kNone;
  const update::UpdateProgress& p = install.progress ? *install.progress : kNone;
  const UpdatePhase phase = p.phase();
  // A failed install shows only the failure text and its two buttons, and it returns before any
  // speed sample is taken.
  if (install.error) {
    w::notice(tree, w::Notice{.key = "update-error",
                              .body = install_failure_text(phase, *install.error),
                              .kind = w::NoticeKind::Error});
    update_error_actions(tree, actions);
    return;
  }
  const std::uint64_t bytes = p.bytes.load(), done = p.bytes_done.load();
  // bytes_kept is left out of the sampled count, so bytes already on disk when the download
  // started do not inflate the measured speed.
  app.download_rate.add_sample(time, minus(done, p.bytes_kept.load()));
  // When preview_speed is set, it replaces the measured speed.
  const std::optional<double> speed =
      app.preview_speed ? app.preview_speed : app.download_rate.speed();
  const ProgressTexts texts =
      progress_texts(phase, p.files.load(), p.files_done.load(), bytes, done, speed);
  w::progress(tree, w::Progress::make("progress", static_cast<float>(texts.fraction)));
  progress_lines(tree, texts.line, texts.fraction);
  pace_row(tree, texts.pace, p.cancel.load(), phase, actions);
  detail(tree, "Cancel keeps what has arrived for the next download.");
}

// ---------------------------------------------------------------- the card
void updates_card(UiTree& tree, std::string_view key, const UpdatesState& s, LauncherApp& app,
                  double time, std::vector<Action>& actions) {
  using Kind = UpdatesState::Kind;
  qm_ui::Node card = column(tree, key);
  card.layout.padding = edges(16, 16);
  gap(card.layout, 10);
  card.style = looks::card();
  with_children(tree, std::move(card), [&] {
    tree.styled_text(TextStyle::Eyebrow, "Updates");
    // A running or failed install replaces every state view until app.install is cleared.
    if (app.install) {
      update_panel(app, tree, time, actions);
      return;
    }
    // Computed once for the Resume and Declined labels. It saturates at 0 if the arrived bytes
    // pass the total.
    const std::uint64_t left = minus(s.pending.bytes, s.pending.arrived);
    switch (s.kind) {
      case Kind::Checking:
        with_children(tree, centred_row(tree, "checking", 12), [&] {
          w::loader(tree, w::Loader{.kind = w::LoaderKind::Ring,
                                    .size = w::Size::Medium,
                                    .tone = w::Tone::Accent});
          tree.styled_text(TextStyle::Note, "Checking for updates");
        });
        break;
      case Kind::Unchecked:
        w::notice(tree,
                  w::Notice{.key = "unchecked",
                            .body = "Couldn\u2019t check for updates. The update server isn\u2019t "
                                    "answering.",
                            .kind = w::NoticeKind::Warning});
        if (w::button(tree, w::Button{.key = "check-again",
                                      .label = "Check again",
                                      .variant = w::Variant::Ghost,
                                      .size = w::Size::Small})
                .clicked)
          actions.push_back(Action::CheckAgain{});
        break;
      case Kind::Offer:
        if (s.offer == InstallKind::Launcher) {
          title(tree, "Launcher update ready");
          detail(tree,
                 fmt::format("{}. The launcher restarts once it is in, and you stay signed in.",
                             format_size(s.pending.bytes)));
        } else {
          title(tree, fmt::format("Build {} is ready", short_build(s.pending.build)));
          detail(tree, fmt::format("{} in {}.", format_size(s.pending.bytes),
                                   files_text(s.pending.files)));
          if (s.pending.arrived != 0)
            detail(tree, fmt::format("{} already arrived; the download resumes from it.",
                                     format_size(s.pending.arrived)));
        }
        with_children(tree, centred_row(tree, "offer-actions", 10), [&] {
          // "Download" appears only when nothing has arrived yet. Otherwise the label names what
          // is left, as "Resume · {size left}".
          const std::string label = s.pending.arrived == 0
                                        ? std::string("Download")
                                        : fmt::format("Resume \u00b7 {}", format_size(left));
          if (w::button(tree, w::Button{.key = "download", .label = label}).clicked)
            actions.push_back(Action::Install{s.offer});
          if (w::button(
                  tree,
                  w::Button{.key = "not-now", .label = "Not now", .variant = w::Variant::Ghost})
                  .clicked)
            actions.push_back(Action::Dismiss{s.offer});
        });
        break;
      // A declined build has no "Not now" button, only a download of the game update.
      case Kind::Declined: {
        w::notice(tree, w::Notice{.key = "declined",
                                  .body = fmt::format(
                                      "You put off build {}. The server only lets the current "
                                      "build in, so you need it to play.",
                                      short_build(s.pending.build)),
                                  .kind = w::NoticeKind::Warning});
        const std::string label = fmt::format("Download {}", format_size(left));
        if (w::button(tree, w::Button{.key = "download", .label = label}).clicked)
          actions.push_back(Action::Install{InstallKind::Game});
        break;
      }
      case Kind::Current:
        with_children(tree, centred_row(tree, "current", 10), [&] {
          w::badge(tree, w::Badge{.label = "Up to date", .tone = w::Tone::Good});
          tree.styled_text(TextStyle::Note, fmt::format("Build {}", short_build(s.installed)));
        });
        break;
      case Kind::NoServer: detail(tree, "Nothing to install."); break;
    }
  });
}

void updates_panel(LauncherApp& app, UiTree& tree, std::vector<Action>& actions) {
  // tree.time becomes the sample time for the download-rate measurement in update_panel.
  updates_card(tree, "updates", updates_state(app), app, tree.time, actions);
}

}  // namespace qm_launcher::screen
