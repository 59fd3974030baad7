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

// ---- the home screen's cards and columns
void updates_panel(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void play_panel(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void terms_column(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);
void news_column(LauncherApp& app, qm_ui::UiTree& tree, std::vector<Action>& actions);

}  // namespace qm_launcher::screen
