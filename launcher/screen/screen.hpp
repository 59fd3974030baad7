#pragma once
// The launcher's screens: plain builders that read the LauncherApp and push nodes into the
// frame's tree. The home screen's builders report clicks only as Actions, which the app
// carries out after the tree is built; the sign-in forms start their work themselves.

#include <vector>

#include "ui/tree.hpp"

namespace qm_launcher {
class LauncherApp;
struct Action;
}  // namespace qm_launcher

namespace qm_launcher::screen {

// The signed-out screen's art, built into the open "launcher" row before the panel.
void feature_panel(qm_ui::UiTree& tree);
// The sign-in panel at the right edge of the "launcher" row.
void sign_in_panel(LauncherApp& app, qm_ui::UiTree& tree);
// The home screen into `root` (keyed "home", 100 % × 100 %), which it pushes and fills.
void home_layout(LauncherApp& app, qm_ui::UiTree& tree, qm_ui::Node root,
                 std::vector<Action>& actions);

}  // namespace qm_launcher::screen
