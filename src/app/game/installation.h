// The local CS2 installation as the service sees it: the game folder found
// from CS2_BIN, HLAE's hook beside HLAE_BIN, the installed maps, the practice
// configs the desktop package installs and the maps prepared for practice.
// Pure reads of the file system and environment; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace korvane::app::game {

// The game's settings, read from the environment.
struct GameSettings {
  std::string cs2_bin;    // CS2_BIN: absolute path of cs2.exe
  std::string hlae_bin;   // HLAE_BIN: absolute path of the HLAE program
  std::string steam_bin;  // STEAM_BIN: optional path of steam.exe
};
GameSettings GameSettingsFromEnv();

struct Installation {
  std::string cs2_bin;   // the game program
  std::string game_dir;  // the "csgo" folder: cfg/, maps/ and console.log live here
};

// The installation named by `cs2_bin`: an absolute path to a regular file
// named cs2.exe in any case. NotFound otherwise. (Callers also require a
// loopback request before they offer it.)
Result<Installation> FindInstallation(const std::string& cs2_bin);

// The game's console log.
std::string ConsoleLogPath(const Installation& game);

// Steam's program: the first absolute regular file named steam.exe (any case)
// of STEAM_BIN, five folders above the game folder, and Steam\Steam.exe under
// %ProgramFiles(x86)% then %ProgramFiles%. Empty when none.
std::string FindSteam(const Installation& game, const std::string& steam_bin);

// Whether HLAE's CS2 hook (x64/AfxHookSource2.dll beside `hlae_bin`) exists.
bool HlaeHookPresent(const std::string& hlae_bin);

// A map name the game folder may hold: ^[a-z0-9][a-z0-9_]{1,63}$.
bool ValidMapName(std::string_view map);

// The playable maps in the game's maps folder (regular *.vpk files with a
// valid map name, without vanity, workshop preview, lobby and graphics
// settings packages), sorted by file name.
std::vector<std::string> InstalledMaps(const Installation& game);

// Whether korvane_practice.cfg and korvane_practice_boot.cfg are in cfg/.
bool PracticeConfigsInstalled(const Installation& game);

// Whether cfg/maps/<map>.cfg is a regular file of at most 65536 bytes that
// holds the word kv_workbench_practice.
bool MapPrepared(const Installation& game, std::string_view map);

// The installed maps that are prepared, in the same order.
std::vector<std::string> PreparedMaps(const Installation& game);

}  // namespace korvane::app::game
