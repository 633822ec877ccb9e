#include "app/game/installation.h"

#include <strings.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <re2/re2.h>

#include "app/env.h"

namespace korvane::app::game {
namespace {

namespace fs = std::filesystem;

bool NamedAnyCase(const fs::path& path, std::string_view name) {
  std::string file = path.filename().string();
  return file.size() == name.size() && ::strncasecmp(file.data(), name.data(), name.size()) == 0;
}

bool RegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// An absolute regular file with this name (any case).
bool ProgramAt(const fs::path& path, std::string_view name) {
  return !path.empty() && path.is_absolute() && NamedAnyCase(path, name) && RegularFile(path);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

GameSettings GameSettingsFromEnv() { return {Env("CS2_BIN"), Env("HLAE_BIN"), Env("STEAM_BIN")}; }

Result<Installation> FindInstallation(const std::string& cs2_bin) {
  fs::path bin(cs2_bin);
  if (!ProgramAt(bin, "cs2.exe")) return Status::NotFound("CS2_BIN does not name cs2.exe");
  Installation game;
  game.cs2_bin = cs2_bin;
  game.game_dir = (bin.parent_path() / ".." / ".." / "csgo").lexically_normal().string();
  return game;
}

std::string ConsoleLogPath(const Installation& game) { return (fs::path(game.game_dir) / "console.log").string(); }

std::string FindSteam(const Installation& game, const std::string& steam_bin) {
  std::vector<fs::path> candidates;
  if (!steam_bin.empty()) candidates.emplace_back(steam_bin);
  fs::path up(game.game_dir);
  for (int i = 0; i < 5; ++i) up /= "..";
  candidates.push_back((up / "steam.exe").lexically_normal());
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    std::string base = Env(var);
    if (!base.empty()) candidates.push_back(fs::path(base) / "Steam" / "Steam.exe");
  }
  for (const fs::path& p : candidates) {
    if (ProgramAt(p, "steam.exe")) return p.string();
  }
  return "";
}

bool HlaeHookPresent(const std::string& hlae_bin) {
  if (hlae_bin.empty()) return false;
  return RegularFile(fs::path(hlae_bin).parent_path() / "x64" / "AfxHookSource2.dll");
}

bool ValidMapName(std::string_view map) {
  static const RE2 re("[a-z0-9][a-z0-9_]{1,63}");
  return RE2::FullMatch(re2::StringPiece(map.data(), map.size()), re);
}

std::vector<std::string> InstalledMaps(const Installation& game) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::directory_iterator it(fs::path(game.game_dir) / "maps", ec), end; !ec && it != end; it.increment(ec)) {
    std::string file = it->path().filename().string();
    if (EndsWith(file, ".vpk") && RegularFile(it->path())) files.push_back(file);
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> maps;
  for (const std::string& file : files) {
    std::string name = file.substr(0, file.size() - 4);
    if (!ValidMapName(name) || EndsWith(name, "_vanity") || StartsWith(name, "workshop_preview") ||
        StartsWith(name, "lobby_") || name == "graphics_settings") {
      continue;
    }
    maps.push_back(name);
  }
  return maps;
}

bool PracticeConfigsInstalled(const Installation& game) {
  fs::path cfg = fs::path(game.game_dir) / "cfg";
  return RegularFile(cfg / "korvane_practice.cfg") && RegularFile(cfg / "korvane_practice_boot.cfg");
}

bool MapPrepared(const Installation& game, std::string_view map) {
  if (!ValidMapName(map)) return false;
  fs::path file = fs::path(game.game_dir) / "cfg" / "maps" / (std::string(map) + ".cfg");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
  auto size = fs::file_size(file, ec);
  if (ec || size > 65536) return false;
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.size() > 65536) return false;
  static const RE2 word(R"((?:^|\s)kv_workbench_practice(?:\s|$))");
  return RE2::PartialMatch(text, word);
}

std::vector<std::string> PreparedMaps(const Installation& game) {
  std::vector<std::string> out;
  for (const std::string& map : InstalledMaps(game)) {
    if (MapPrepared(game, map)) out.push_back(map);
  }
  return out;
}

}  // namespace korvane::app::game
