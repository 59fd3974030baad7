#include "launcher/app/launcher_app.hpp"
#include "launcher/screen/screen.hpp"

namespace qm_launcher::screen {

void feature_panel(qm_ui::UiTree&) {}
void sign_in_panel(LauncherApp&, qm_ui::UiTree&) {}

}  // namespace qm_launcher::screen
