// Where the program keeps its files, per platform.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace kv::platform {

// Folder for the crash log (Linux: $XDG_STATE_HOME/Korvane, else ~/.local/state/Korvane).
std::filesystem::path stateDir();
// Folder for the settings file (Linux: $XDG_CONFIG_HOME/Korvane, else ~/.config/Korvane).
std::filesystem::path configDir();
// Folder for the page's stored data (Linux: $XDG_DATA_HOME/Korvane, else ~/.local/share/Korvane).
std::filesystem::path dataDir();
// Folder whose entries the desktop starts at login (Linux: $XDG_CONFIG_HOME/autostart, else
// ~/.config/autostart).
std::filesystem::path autostartDir();
// Full path of the running executable.
Result<std::filesystem::path> executablePath();
// How the crash log's place is named to the user: the variable's name, not its value.
std::string crashLogHint();

}  // namespace kv::platform
