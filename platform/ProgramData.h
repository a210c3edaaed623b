#pragma once
#include <string>

namespace orv {

// The common program-data folder, without a trailing separator: the environment
// variable ProgramData when set, else /var/lib when writable, else $XDG_STATE_HOME,
// else ~/.local/state.
std::string CommonProgramDataFolder();

// The folder of the running executable, with a trailing '/'.
std::string ExecutableFolder();

}  // namespace orv
