// The home screen's cards and columns, to be filled: each pushes its keyed node.
#include "launcher/app/launcher_app.hpp"
#include "launcher/screen/looks.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::screen {

void updates_panel(LauncherApp&, qm_ui::UiTree& tree, std::vector<Action>&) {
  tree.push(looks::column(tree, "updates"));
}
void play_panel(LauncherApp&, qm_ui::UiTree& tree, std::vector<Action>&) {
  tree.push(looks::column(tree, "play"));
}
void terms_column(LauncherApp&, qm_ui::UiTree& tree, std::vector<Action>&) {
  tree.push(looks::column(tree, "terms-column"));
}
void news_column(LauncherApp&, qm_ui::UiTree& tree, std::vector<Action>&) {
  tree.push(looks::column(tree, "news-column"));
}

}  // namespace qm_launcher::screen
