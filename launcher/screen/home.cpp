#include "launcher/app/launcher_app.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::screen {

void home_layout(LauncherApp&, qm_ui::UiTree& tree, qm_ui::Node root, std::vector<Action>&) {
  tree.push(std::move(root));
}

}  // namespace qm_launcher::screen
