// The play card: the branch select, the access-code entry, one line on why play is or is not
// possible, and the play button. Clicks become Actions; the code's text and its focus flag
// change in place.
#include <fmt/format.h>

#include "launcher/app/launcher_app.hpp"
#include "launcher/progress_text.hpp"
#include "launcher/screen/looks.hpp"
#include "launcher/screen/screen.hpp"
#include "launcher/white_space.hpp"

namespace qm_launcher::screen {

using namespace looks;
namespace w = qm_ui::widgets;
using qm_ui::TextStyle;
using qm_ui::UiTree;

std::string_view slot_display(std::string_view slot) {
  if (auto scheme = slot.find("://"); scheme != std::string_view::npos)
    slot.remove_prefix(scheme + 3);
  while (!slot.empty() && slot.back() == '/') slot.remove_suffix(1);
  return slot;
}

// Works in order: the build state, then the label and the status line, then whether play is
// enabled, and last the list of branches to offer.
PlayInputs play_inputs(const LauncherApp& app) {
  PlayInputs in;
  const std::size_t i = app.update_branch.value_or(0);
  const branch::Branch* in_use = i < app.branches.size() ? &app.branches[i] : nullptr;
  const bool has_server = in_use && in_use->server;

  // The build state, first that holds.
  std::optional<std::string> server_build;  // the health's, else the manifest's
  std::optional<std::string> health_build;  // the health's alone
  const update::NativeCheck* native = nullptr;
  if (app.update) {
    native = std::get_if<update::NativeCheck>(&app.update->native);
    // health is read in two layers: absent means the server did not answer, and present but empty
    // means it answered without a build.
    if (app.update->health && *app.update->health) health_build = **app.update->health;
    server_build = health_build;
    // With no build from the health, the native manifest's build stands in for the comparison
    // below.
    if (!server_build && native) server_build = native->manifest.build;
  }
  // The first test that holds wins. Installed "b12" with health build "b13" gives Update, and both
  // at "b13" with nothing pending gives Ready. A pending native check forces Update even when the
  // builds agree.
  if (!app.update) {
    in.build = BuildState::Checking;
  } else if (!app.update->health) {
    in.build = BuildState::Offline;
  } else if (!app.update->installed) {
    in.build = BuildState::NotInstalled;
  } else if ((native && native->pending) || !server_build ||
             *server_build != *app.update->installed) {
    // With no server build known at all (no build in the health, no manifest) the game cannot
    // be told current, and the play job would need the manifest anyway: update.
    in.build = BuildState::Update;
  } else {
    in.build = BuildState::Ready;
  }

  // Indexed by BuildState's numeric value, so the labels must stay in the enum's order. With no
  // server the label is fixed, whatever the build state.
  static constexpr std::string_view kLabels[] = {"Checking", "Server offline", "Install to play",
                                                 "Update to play", "Launch"};
  in.label = has_server ? std::string(kLabels[static_cast<std::size_t>(in.build)])
                        : std::string("Not available yet");

  // An empty string when nothing is installed or no check has run.
  const std::string installed = app.update ? app.update->installed.value_or("") : "";
  // With no server there is no line at all. Otherwise the account must be known and Ready before
  // the build state chooses the line.
  if (!has_server) {
    in.status.clear();
  } else if (app.account_state == kAccountUnknown) {
    in.status = app.account_error ? "Couldn\u2019t check your account. Play opens when it has."
                                  : "Checking your account";
  } else if (app.account_state != static_cast<std::uint8_t>(account::AccountState::Ready)) {
    in.status = "Accept the terms to play.";
  } else {
    switch (in.build) {
      case BuildState::Ready:
        // Ready implies an installed build and a server, so installed is non-empty and
        // in_use->server is set here.
        in.status = fmt::format("Starts build {} on {}", short_build(installed),
                                slot_display(in_use->server->slot));
        break;
      case BuildState::Update:
        // When the health build is absent or empty, because the mismatch came from the manifest or
        // a pending update, the short line is used.
        if (health_build && !health_build->empty())
          in.status = fmt::format("The server runs build {}; you have {}. Update to play.",
                                  short_build(*health_build), short_build(installed));
        else
          in.status = "Update to play.";
        break;
      case BuildState::NotInstalled: in.status = "Download the game to play."; break;
      case BuildState::Offline:
        in.status = "The server isn\u2019t answering. Launch opens when it is back.";
        break;
      case BuildState::Checking: in.status = "Checking the server"; break;
    }
  }

  // Play needs Ready, a ready account when the branch has a server, no install in progress, no
  // sign-in step and no running game.
  in.enabled = in.build == BuildState::Ready &&
               (!has_server ||
                app.account_state == static_cast<std::uint8_t>(account::AccountState::Ready)) &&
               !app.install && app.sign_in_mode == kIdle && !app.playing;

  for (std::size_t b = 0; b < app.branches.size(); ++b) {
    // The "live" branch is always offered, and any other only when its status is Open. selected is
    // the chosen branch's position in this shorter list: branches live, closed and open, with 2
    // chosen, give indices {0, 2} and selected 1.
    if (app.branches[b].key != "live" && app.status_of(b) != branch::BranchStatus::Open) continue;
    if (app.update_branch == b) in.selected = in.branch_indices.size();
    in.branch_indices.push_back(b);
    in.branch_labels.push_back(branch_label(app.branches, b));
  }
  return in;
}

void play_card(UiTree& tree, std::string_view key, const PlayInputs& in, LauncherApp& app,
               std::vector<Action>& actions) {
  // Busy means an install or a game is running, and it locks the branch select.
  const bool busy = app.install.has_value() || app.playing;
  qm_ui::Node card = column(tree, key);
  card.layout.padding = edges(16, 16);
  gap(card.layout, 10);
  card.layout.flex_shrink = 0;
  card.style = looks::card();
  with_children(tree, std::move(card), [&] {
    // With fewer than two branches there is nothing to choose, so no select is shown.
    if (in.branch_indices.size() >= 2) {
      std::vector<std::string_view> options(in.branch_labels.begin(), in.branch_labels.end());
      std::size_t selected = in.selected;
      w::select_field(tree,
                      w::SelectField{.key = "branch",
                                     .options = options,
                                     .disabled = busy,
                                     .open_by_default = app.branch_panel_state != 0},
                      selected);
      // The select writes its choice into selected. Only a real change within range becomes
      // ChooseBranch, carrying the index into app.branches rather than the list position.
      if (selected != in.selected && selected < in.branch_indices.size())
        actions.push_back(Action::ChooseBranch{in.branch_indices[selected]});
    }
    if (app.code_message)
      w::notice(tree, w::Notice{.key = "code-accepted",
                                .body = *app.code_message,
                                .kind = w::NoticeKind::Success});
    if (!app.code_entry) {
      if (w::button(tree, w::Button{.key = "enter-code",
                                    .label = "Enter access code",
                                    .variant = w::Variant::Ghost,
                                    .size = w::Size::Small})
              .clicked)
        actions.push_back(Action::OpenCodeEntry{});
    } else {
      CodeEntry& entry = *app.code_entry;
      // Focus is requested once per opened entry. The flag lives on the entry, so later frames do
      // not pull focus back after it moves away.
      if (!entry.focus_given) {
        tree.focus(qm_ui::node_id(tree.parent_id(), "code"));
        entry.focus_given = true;
      }
      // The field edits entry.text in place. Its error line is empty when no error is set, and it
      // is locked while a redemption runs.
      const auto field = w::field(tree,
                                  w::Field{.key = "code",
                                           .placeholder = "XXXX-XXXX",
                                           .label = "Access code",
                                           .error = entry.code_error.value_or(""),
                                           .disabled = entry.redeeming},
                                  entry.text);
      // Set inside the row's body and read after the row is closed.
      bool redeem = false;
      with_children(tree, centred_row(tree, "code-actions", 10), [&] {
        redeem = w::button(tree, w::Button{.key = "redeem",
                                           .label = "Redeem",
                                           .size = w::Size::Small,
                                           .disabled = entry.redeeming,
                                           .busy = entry.redeeming})
                     .clicked;
        if (w::button(tree, w::Button{.key = "cancel-code",
                                      .label = "Cancel",
                                      .variant = w::Variant::Ghost,
                                      .size = w::Size::Small,
                                      .disabled = entry.redeeming})
                .clicked)
          actions.push_back(Action::CloseCodeEntry{});
      });
      // A Redeem click or the field's clicked flag asks to redeem, but only when no redemption is
      // running and the trimmed code is not empty.
      if ((redeem || field.flags.clicked) && !entry.redeeming && !text::trim(entry.text).empty())
        actions.push_back(Action::Redeem{});
    }
    if (app.play_error)
      w::notice(
          tree,
          w::Notice{.key = "launch-error", .body = *app.play_error, .kind = w::NoticeKind::Error});
    // The launch button shows the computed label, is disabled unless play is enabled, and shows
    // busy while the game runs.
    if (w::button(tree, w::Button{.key = "launch",
                                  .label = in.label,
                                  .variant = w::Variant::Warm,
                                  .size = w::Size::Large,
                                  .disabled = !in.enabled,
                                  .busy = app.playing})
            .clicked)
      actions.push_back(Action::Play{});
    // The status line is hidden while the code entry is open.
    if (!app.code_entry && !in.status.empty()) tree.styled_text(TextStyle::Note, in.status);
  });
}

void play_panel(LauncherApp& app, UiTree& tree, std::vector<Action>& actions) {
  play_card(tree, "play", play_inputs(app), app, actions);
}

}  // namespace qm_launcher::screen
