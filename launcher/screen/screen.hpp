#pragma once
// The launcher's screens: plain builders that read the LauncherApp and push nodes into the
// frame's tree, each leaving the open-parent stack as it found it. The home screen's builders
// report clicks only as Actions, which the app carries out after the tree is built; the
// sign-in forms start their work themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/app/job_starter.hpp"
#include "launcher/feed.hpp"
#include "launcher/update.hpp"
#include "ui/tree.hpp"
#include "ui/widgets/form.hpp"

namespace qm_launcher {
class LauncherApp;
struct Action;
}  // namespace qm_launcher

namespace qm_launcher::screen {

// ---- the signed-out screen: the art beside the sign-in panel, in the open "launcher" row
void feature_panel(qm_ui::UiTree& tree);
void feature_art(qm_ui::UiTree& tree, qm_ui::Node panel);
void sign_in_panel(LauncherApp& app, qm_ui::UiTree& tree);
void sign_in_frame(LauncherApp& app, qm_ui::UiTree& tree, qm_ui::Node panel);
void restoring_view(qm_ui::UiTree& tree);
void google_waiting_view(LauncherApp& app, qm_ui::UiTree& tree);
void dev_sign_in_form(LauncherApp& app, qm_ui::UiTree& tree);
void sign_in_form(LauncherApp& app, qm_ui::UiTree& tree);
// The links row under the main button: whether "forgot" and "switch" were activated.
std::pair<bool, bool> sign_in_links(LauncherApp& app, qm_ui::UiTree& tree);
qm_ui::InteractionFlags forgot_box(LauncherApp& app, qm_ui::UiTree& tree);
qm_ui::InteractionFlags switch_box(LauncherApp& app, qm_ui::UiTree& tree);
void account_notices(LauncherApp& app, qm_ui::UiTree& tree);

// ---- the home screen
// Fills `root` (keyed "home", 100 % × 100 %), which it pushes as the open parent.
void home_layout(LauncherApp& app, qm_ui::UiTree& tree, qm_ui::Node root,
                 std::vector<Action>& actions);
void header(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void header_bar(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void side_column(qm_ui::UiTree& tree, qm_ui::Node side, LauncherApp& app,
                 std::vector<Action>& actions);

// The server status card's inputs.
struct StatusInputs {
  enum class Server : std::uint8_t { NoServer, Checking, Offline, Online };
  Server server = Server::Checking;
  std::optional<std::string> server_build;     // online with a build
  std::optional<std::string> installed_build;  // absent when nothing is installed
};
StatusInputs status_inputs(const LauncherApp& app);
void status_panel(LauncherApp& app, qm_ui::UiTree& tree);
void status_card(qm_ui::UiTree& tree, std::string_view key, const StatusInputs& inputs);
void build_row(qm_ui::UiTree& tree, std::string_view key, std::string_view label,
               std::string_view value);
// The account label: a development name, else the e-mail, else the user id; empty when none.
std::string account_label(const LauncherApp& app);

// ---- the updates card
struct UpdatesState {
  enum class Kind : std::uint8_t { Checking, NoServer, Unchecked, Offer, Current, Declined };
  Kind kind = Kind::Checking;
  InstallKind offer = InstallKind::Game;  // Offer: what it offers
  update::PendingUpdate pending;          // Offer, Declined
  std::string installed;                  // Current: empty when nothing is installed
};
UpdatesState updates_state(const LauncherApp& app);
void updates_panel(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void updates_card(qm_ui::UiTree& tree, std::string_view key, const UpdatesState& state,
                  LauncherApp& app, double time, std::vector<Action>& actions);
void update_panel(LauncherApp& app, qm_ui::UiTree& tree, double time, std::vector<Action>& actions);
void progress_lines(qm_ui::UiTree& tree, std::string_view line, double fraction);
void pace_row(qm_ui::UiTree& tree, std::string_view pace, bool cancel, update::UpdatePhase phase,
              std::vector<Action>& actions);
void update_error_actions(qm_ui::UiTree& tree, std::vector<Action>& actions);
// The running view's texts: the line, the pace (empty outside Downloading) and the fraction
// done. `speed` is in bytes per second; one that is not finite or not above 0 is unknown.
struct ProgressTexts {
  std::string line;
  std::string pace;
  double fraction = 0;
};
ProgressTexts progress_texts(update::UpdatePhase phase, std::uint64_t files,
                             std::uint64_t files_done, std::uint64_t bytes,
                             std::uint64_t bytes_done, std::optional<double> speed);
// "{headline}. {error without its trailing full stops}. What arrived is kept."
std::string install_failure_text(update::UpdatePhase phase, std::string_view error);

// ---- the play card
enum class BuildState : std::uint8_t { Checking, Offline, NotInstalled, Update, Ready };
struct PlayInputs {
  BuildState build = BuildState::Checking;
  std::string label;
  std::string status;
  bool enabled = false;
  std::vector<std::size_t> branch_indices;  // the listed branches, table order
  std::vector<std::string> branch_labels;
  std::size_t selected = 0;  // position of the branch in use in the list
};
PlayInputs play_inputs(const LauncherApp& app);
// A slot URL without its scheme and without trailing "/".
std::string_view slot_display(std::string_view slot);
void play_panel(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void play_card(qm_ui::UiTree& tree, std::string_view key, const PlayInputs& inputs,
               LauncherApp& app, std::vector<Action>& actions);

// ---- the terms column
void terms_column(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void terms_card(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);

// ---- the news column
// The label and entries of filter value 0 to 6 ("All", then one per kind).
std::string_view filter_label(std::uint8_t filter);
std::vector<const feed::FeedEntry*> filtered_feed(const std::vector<feed::FeedEntry>& feed,
                                                  std::uint8_t filter);
void news_column(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void news_panel(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void news_list(LauncherApp& app, qm_ui::UiTree& tree,
               const std::vector<const feed::FeedEntry*>& entries, std::vector<Action>& actions);
void news_items(LauncherApp& app, qm_ui::UiTree& tree,
                const std::vector<const feed::FeedEntry*>& entries, std::vector<Action>& actions);
// The scroll thumb of a list showing `viewport` of `content` logical pixels at `offset`: top and
// height, or none when nothing scrolls.
struct Thumb {
  float top = 0;
  float height = 0;
};
std::optional<Thumb> scroll_thumb(float offset, float viewport, float content);
// The offset after the wheel: max(stored − wheel, 0), then at most content − viewport; values
// that are not finite count as 0.
float scroll_offset(float stored, float wheel, float viewport, float content);

}  // namespace qm_launcher::screen
