// The local site's map folder, kept in step with the player's own CS2: the
// game's radar images and calibrations are extracted into a maps folder inside
// the local data folder at start and again whenever the game's pak01_dir.vpk
// changes (size or modification time), in the background, with progress in
// the log. A game that is not installed changes nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace korvane::app {

class MapAssetsWatcher {
 public:
  // Watches `pak` every `interval` and extracts into `out_dir`.
  MapAssetsWatcher(std::string pak, std::string out_dir, std::chrono::milliseconds interval);
  ~MapAssetsWatcher();  // stops the watch; waits for an extraction under way
  MapAssetsWatcher(const MapAssetsWatcher&) = delete;
  MapAssetsWatcher& operator=(const MapAssetsWatcher&) = delete;

  // Extracts now when the archive differs from the one last extracted (the
  // stamp kept in the folder). Returns whether it extracted. Called by the
  // watch; public for tests.
  bool RefreshOnce();

 private:
  void Run();

  std::string pak_;
  std::string out_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// On a local site whose LOCAL_MAPS_DIR is unset and whose CS2_BIN names an
// installed game: sets `*local_maps` to the maps folder of the local data
// folder and starts watching the game's archive. Otherwise changes nothing and
// returns null.
std::unique_ptr<MapAssetsWatcher> WatchGameMapAssets(bool public_site, std::string* local_maps);

}  // namespace korvane::app
