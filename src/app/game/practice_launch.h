// Starting CS2 for practice: the game's command-line options and the start
// through Steam. Safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "platform/status.h"

namespace korvane::app::game {

// The game options of a practice start (after Steam's "-applaunch 730"):
// offline, windowed 1600x900, console log on, the nonce echoed, the practice
// boot config and the map.
std::vector<std::string> PracticeGameArguments(const std::string& nonce, const std::string& map);

// Starts `steam_exe -applaunch 730 <PracticeGameArguments>` in Steam's folder
// without waiting for it; the Steam process is reaped in the background.
// Unavailable when it cannot be started.
Status StartPracticeThroughSteam(const std::string& steam_exe, const std::string& nonce, const std::string& map);

}  // namespace korvane::app::game
