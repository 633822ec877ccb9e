/*
 * Runs one background thread that compares a stamp of the game archive with the stamp saved at the
 * last extraction, and extracts again when they differ. WatchGameMapAssets first checks that there
 * is an archive to watch and a folder to fill, then hands both paths to a watcher. Run repeats
 * RefreshOnce with a wait between rounds; the mutex guards only the stop flag.
 */
#include "app/site/map_watch.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/game/installation.h"
#include "app/site/map_assets.h"
#include "platform/data_dir.h"
#include "platform/log.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStampFile = ".game-archive";  // a leading dot: never served
constexpr auto kWatchInterval = std::chrono::seconds(60);

// "size mtime" of the archive, or empty when it is missing.
std::string ArchiveStamp(const std::string& pak) {
  std::error_code ec;
  auto size = fs::file_size(pak, ec);
  if (ec) return "";
  auto mtime = fs::last_write_time(pak, ec);
  if (ec) return "";
  std::ostringstream out;
  out << size << ' ' << mtime.time_since_epoch().count();
  return out.str();
}

// A missing file leaves the string empty, which cannot match, since RefreshOnce gives up earlier
// on an empty archive stamp.
std::string ReadStamp(const fs::path& dir) {
  std::ifstream in(dir / kStampFile);
  std::string s;
  std::getline(in, s);
  return s;
}

}  // namespace

MapAssetsWatcher::MapAssetsWatcher(std::string pak, std::string out_dir, std::chrono::milliseconds interval)
    : pak_(std::move(pak)), out_(std::move(out_dir)), interval_(interval) {
  thread_ = std::thread([this] { Run(); });
}

MapAssetsWatcher::~MapAssetsWatcher() {
  {
    // Setting the flag under the lock keeps Run from testing it, missing the change and then
    // sleeping through the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

bool MapAssetsWatcher::RefreshOnce() {
  std::string stamp = ArchiveStamp(pak_);
  if (stamp.empty()) return false;
  std::error_code ec;
  if (ReadStamp(out_) == stamp && fs::is_regular_file(fs::path(out_) / "radar-calibrations.json", ec)) return false;
  log::Info("extracting map assets from the game", {{"archive", pak_}, {"out", out_}});
  auto report = ExtractMapAssets(pak_, out_);
  if (!report.ok()) {
    log::Warn("map assets not extracted", {{"archive", pak_}, {"error", report.status().ToString()}});
    return false;
  }
  // The stamp was taken before extracting and is saved only on success: a failure is retried next
  // round, and an archive that changed meanwhile no longer matches.
  std::ofstream(fs::path(out_) / kStampFile, std::ios::trunc) << stamp << "\n";
  log::Info("map assets extracted", {{"maps", report->maps}, {"skipped", report->skipped}, {"out", out_}});
  return true;
}

void MapAssetsWatcher::Run() {
  for (;;) {
    // Runs without the lock, so the destructor can set the flag during an extraction; the wait
    // below tests it before sleeping.
    RefreshOnce();
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, interval_, [this] { return stop_; })) return;
  }
}

std::unique_ptr<MapAssetsWatcher> WatchGameMapAssets(bool public_site, std::string* local_maps) {
  if (public_site || !local_maps->empty()) return nullptr;
  auto game = game::FindInstallation(game::GameSettingsFromEnv().cs2_bin);
  if (!game.ok()) return nullptr;
  std::string pak = PakOfGameDir(game->game_dir);
  std::error_code ec;
  if (!fs::is_regular_file(pak, ec)) return nullptr;
  std::string data = platform::DataDir();
  if (data.empty()) return nullptr;
  *local_maps = (fs::path(data) / "maps").string();
  return std::make_unique<MapAssetsWatcher>(pak, *local_maps, kWatchInterval);
}

}  // namespace korvane::app
