#include "app/game/practice_launch.h"

#include <filesystem>
#include <memory>
#include <thread>

#include "platform/log.h"
#include "platform/process.h"

namespace korvane::app::game {

std::vector<std::string> PracticeGameArguments(const std::string& nonce, const std::string& map) {
  return {"-insecure", "-ip",   "127.0.0.1", "-windowed",  "-w",          "1600",
          "-h",        "900",   "-console",  "-condebug",  "+con_enable", "1",
          "+echo",     nonce,   "+sv_lan",   "1",          "+game_type",  "3",
          "+game_mode", "0",    "+sv_autoexec_mapname_cfg", "1",          "+exec",
          "korvane_practice_boot.cfg", "+map", map};
}

Status StartPracticeThroughSteam(const std::string& steam_exe, const std::string& nonce, const std::string& map) {
  ProcessOptions options;
  options.argv = {steam_exe, "-applaunch", "730"};
  for (std::string& a : PracticeGameArguments(nonce, map)) options.argv.push_back(std::move(a));
  options.working_dir = std::filesystem::path(steam_exe).parent_path().string();
  Result<Process> steam = Process::Start(options);
  if (!steam.ok()) return Status::Unavailable("start Steam: " + steam.status().message());
  // Steam hands the start to its running instance and exits; only reap it.
  auto process = std::make_shared<Process>(std::move(*steam));
  std::thread([process] {
    while (!process->Wait(std::chrono::hours(1)).has_value()) {
    }
  }).detach();
  return Status::OK();
}

}  // namespace korvane::app::game
