#pragma once
// The per-user folder where applications keep their data.

#include <filesystem>
#include <optional>

namespace qm_os {

// LOCALAPPDATA when set and non-empty (what Windows gives; tests set it too), else
// XDG_DATA_HOME when it holds an absolute path, else ~/.local/share from HOME. None when no
// variable gives a folder. The folder is not created here.
std::optional<std::filesystem::path> data_home();

}  // namespace qm_os
