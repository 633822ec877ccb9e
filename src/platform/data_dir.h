// Where a player's own installation keeps what it owns on this machine: its
// database cluster, its objects and its generated secrets.
//
// DefaultDataDir() is %LOCALAPPDATA%\Korvane on Windows and
// $XDG_DATA_HOME/korvane (else ~/.local/share/korvane) elsewhere; DataDir()
// is the DATA_DIR setting when set, else that default. Both return an
// absolute UTF-8 path, or an empty string when the system names no such
// folder (no home directory). Neither creates anything. Safe from any thread.
#pragma once

#include <string>

namespace korvane::platform {

std::string DefaultDataDir();
std::string DataDir();

}  // namespace korvane::platform
