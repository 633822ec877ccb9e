/*
 * Builds small game archives from stored texture and overview samples and checks how they become a
 * folder of radar pictures with a radar-calibrations.json index. ExtractMapAssets writes that
 * folder, and StageRadar copies one map's share of it into a work folder. The command, the watcher
 * and WatchGameMapAssets are then tested as ways to start the same extraction. The tests share a
 * fixture that gives each of them its own folder, and WriteGame has to run before anything reads
 * the archive.
 */
#include "app/site/map_assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/site/map_watch.h"
#include "game/files/image.h"
#include "game/files/test_files.h"
#include "game/files/texture.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
namespace gf = korvane::game::files;
using gf::testing::MapsFile;
using gf::testing::Slurp;

// Gives each test a folder under the system's temporary directory and keeps the raw texture
// samples in memory, so that a test can pack them whole or cut short.
class MapAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("korvane-map-assets-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was broken off skips TearDown, and process ids come round again, so leftovers are
    // cleared before the start as well.
    fs::remove_all(root_);
    // Opening a file for writing does not create its folders, so the archive's place must exist
    // before WriteGame runs.
    fs::create_directories(root_ / "cs2" / "game" / "csgo");
    radar_ = Slurp(MapsFile("vtex/DXT5_announcer_axe_png.vtex_c"));
    lower_ = Slurp(MapsFile("vtex/DXT5_lava_drops_sheet.vtex_c"));
  }
  void TearDown() override { fs::remove_all(root_); }

  // A game archive: de_nuke with both levels, de_vertigo without its lower
  // image, de_dust2 with an overview but no radar, de_mirage with a damaged
  // radar, and an overview whose name tries to leave the folder.
  std::string WriteGame() {
    // Half of the texture's bytes: the entry is found in the archive under its proper name and
    // fails only when the picture is decoded.
    std::string damaged = radar_.substr(0, radar_.size() / 2);
    std::string vpk = gf::testing::WriteVpk({
        {"resource/overviews/de_nuke.txt", Slurp(MapsFile("overviews/de_nuke.txt"))},
        {"panorama/images/overheadmaps/de_nuke_radar_psd.vtex_c", radar_},
        {"panorama/images/overheadmaps/de_nuke_lower_radar_psd.vtex_c", lower_},
        {"resource/overviews/de_vertigo.txt", Slurp(MapsFile("overviews/de_vertigo.txt"))},
        {"panorama/images/overheadmaps/de_vertigo_radar_psd.vtex_c", radar_},
        {"resource/overviews/de_dust2.txt", Slurp(MapsFile("overviews/de_dust2.txt"))},
        {"resource/overviews/de_mirage.txt", Slurp(MapsFile("overviews/de_mirage.txt"))},
        {"panorama/images/overheadmaps/de_mirage_radar_psd.vtex_c", damaged},
        {"resource/overviews/../../../escape.txt", Slurp(MapsFile("overviews/de_dust2.txt"))},
        {"panorama/images/overheadmaps/../../../escape_radar_psd.vtex_c", radar_},
    });
    // The path comes from the function under test's own module, so the fixture and the code agree
    // on where an installation keeps its archive.
    std::string pak = PakOfInstallation((root_ / "cs2").string());
    std::ofstream(pak, std::ios::binary) << vpk;
    return pak;
  }

  // Parsing throws on malformed text, which ends the calling test as failed.
  nlohmann::json Index(const fs::path& dir) {
    return nlohmann::json::parse(Slurp((dir / "radar-calibrations.json").string()));
  }

  fs::path root_;
  // Texture files as packed in the archive, for the upper and the lower level. They are different
  // pictures, so a mix-up of the levels can be noticed.
  std::string radar_, lower_;
};

TEST_F(MapAssetsTest, ExtractsEveryMapWithImageAndCalibration) {
  std::string pak = WriteGame();
  fs::path out = root_ / "out";
  auto report = ExtractMapAssets(pak, out.string());
  ASSERT_TRUE(report.ok()) << report.status().ToString();
  // The two are de_nuke and de_vertigo. de_dust2 has no radar at all and counts neither as a map
  // nor as skipped.
  EXPECT_EQ(report->maps, 2);
  EXPECT_EQ(report->skipped, 1);  // de_mirage's damaged radar

  nlohmann::json index = Index(out);
  ASSERT_EQ(index.size(), 2u) << index.dump();
  const auto& nuke = index["de_nuke"];
  EXPECT_EQ(nuke["posX"], -3453);
  EXPECT_EQ(nuke["posY"], 2887);
  EXPECT_EQ(nuke["scale"], 7);
  EXPECT_EQ(nuke["size"], 1024);
  EXPECT_EQ(nuke["image"], "de_nuke_radar.png");
  ASSERT_EQ(nuke["levels"].size(), 2u);
  EXPECT_EQ(nuke["levels"][0]["name"], "default");
  // The levels meet at one height: the default level begins at -495, where the lower one ends.
  EXPECT_EQ(nuke["levels"][0]["altitudeMin"], -495);
  EXPECT_EQ(nuke["levels"][0]["image"], "de_nuke_radar.png");
  EXPECT_EQ(nuke["levels"][1]["name"], "lower");
  EXPECT_EQ(nuke["levels"][1]["altitudeMax"], -495);
  EXPECT_EQ(nuke["levels"][1]["image"], "de_nuke_lower_radar.png");
  // vertigo's lower level has no image: one level left, so none listed.
  EXPECT_FALSE(index["de_vertigo"].contains("levels"));

  // The pictures are the textures' pixels.
  auto want = gf::DecodeTexture(radar_);
  // Both sides are decoded to RGBA before they are compared, so the check concerns pixels and does
  // not depend on how the PNG was compressed.
  auto got = gf::DecodePng(Slurp((out / "de_nuke_radar.png").string()));
  ASSERT_TRUE(want.ok() && got.ok());
  EXPECT_EQ(got->rgba, want->rgba);
  auto lower = gf::DecodePng(Slurp((out / "de_nuke_lower_radar.png").string()));
  ASSERT_TRUE(lower.ok());
  // The width identifies the second sample, so the lower picture was not made from the upper one.
  EXPECT_EQ(lower->width, 32u);

  // Nothing but the index and the pictures, and nothing outside the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // The list also shows that de_mirage's failed decode left no partial picture behind.
  EXPECT_EQ(names, (std::vector<std::string>{"de_nuke_lower_radar.png", "de_nuke_radar.png", "de_vertigo_radar.png",
                                             "radar-calibrations.json"}));
  // Walks the whole test folder, not just the output, because a name with ../ in it would land
  // beside the output rather than in it.
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
  }
}

// StageRadar takes a list of folders, a map name and a work folder, and puts its result in a radar
// folder inside that. A folder that does not exist does not end the search: de_nuke is still found
// in maps.
TEST_F(MapAssetsTest, StagesOneMapsRadarForTheRenderer) {
  fs::path maps = root_ / "maps";
  ASSERT_TRUE(ExtractMapAssets(WriteGame(), maps.string()).ok());
  fs::path work = root_ / "work";
  // A match's map name may carry a folder and an extension.
  ASSERT_TRUE(StageRadar({"", (root_ / "none").string(), maps.string()}, "maps/de_nuke.bsp", work.string()).ok());
  nlohmann::json index = Index(work / "radar");
  // The source index holds two maps and the staged one a single map, so the index is cut down and
  // not copied whole.
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index["de_nuke"]["levels"].size(), 2u);
  EXPECT_TRUE(fs::is_regular_file(work / "radar" / "de_nuke_radar.png"));
  EXPECT_TRUE(fs::is_regular_file(work / "radar" / "de_nuke_lower_radar.png"));
  // A map nobody has: nothing staged. A name leaving the folder: ignored.
  fs::path other = root_ / "other";
  // An unknown map is no error: the call succeeds and does not even create the radar folder.
  ASSERT_TRUE(StageRadar({maps.string()}, "de_cache", other.string()).ok());
  EXPECT_FALSE(fs::exists(other / "radar"));
  // Overwrites the index with an entry whose image climbs one folder up. Copied blindly to
  // other/radar/../de_nuke_radar.png it would land directly in other, the place checked below.
  std::ofstream(maps / "radar-calibrations.json")
      << R"({"de_x": {"posX": 0, "posY": 0, "scale": 1, "image": "../de_nuke_radar.png"}})";
  ASSERT_TRUE(StageRadar({maps.string()}, "de_x", other.string()).ok());
  EXPECT_FALSE(fs::exists(other / "de_nuke_radar.png"));
  // Counts the entries of the radar folder, which must exist here because the iterator throws on a
  // missing one. A single entry leaves no room for a picture beside the index.
  EXPECT_EQ(std::distance(fs::directory_iterator(other / "radar"), fs::directory_iterator()), 1);
}

TEST_F(MapAssetsTest, RefusesAMissingOrMalformedArchive) {
  EXPECT_EQ(ExtractMapAssets((root_ / "none.vpk").string(), (root_ / "out").string()).status().code(),
            Status::Code::kNotFound);
  fs::copy_file(MapsFile("vpk/invalid_terminator.vpk"), root_ / "bad.vpk");
  EXPECT_FALSE(ExtractMapAssets((root_ / "bad.vpk").string(), (root_ / "out").string()).ok());
  // A failed extraction must not leave an index, since a reader would take it for a finished
  // folder.
  EXPECT_FALSE(fs::exists(root_ / "out" / "radar-calibrations.json"));
}

TEST_F(MapAssetsTest, CommandWritesTheFolder) {
  WriteGame();
  fs::path out = root_ / "shared";
  std::string bin = std::string(KORVANE_BINARY_DIR) + "/korvane";
  // DATABASE_URL is removed from the environment to show that the command works without a
  // database. The single quotes keep paths with spaces in one piece for the shell.
  std::string cmd = "env -u DATABASE_URL '" + bin + "' map-assets --game '" + (root_ / "cs2").string() + "' --out '" +
                    out.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(Index(out).size(), 2u);
  // Two failures must give a nonzero status: an option without its value, and a game folder that
  // holds no archive.
  EXPECT_NE(std::system(("'" + bin + "' map-assets --game 2>/dev/null").c_str()), 0);
  EXPECT_NE(std::system(("'" + bin + "' map-assets --game '" + (root_ / "nothing").string() + "' --out '" +
                         out.string() + "' 2>/dev/null")
                            .c_str()),
            0);
}

TEST_F(MapAssetsTest, WatcherExtractsAgainOnlyWhenTheArchiveChanges) {
  std::string pak = WriteGame();
  fs::path out = root_ / "maps";
  // The long interval keeps timed refreshes out of the test, so after the first extraction the
  // changes come from the RefreshOnce calls.
  MapAssetsWatcher watcher(pak, out.string(), std::chrono::hours(1));
  // The watch extracts at start.
  for (int i = 0; i < 200 && !fs::exists(out / ".game-archive"); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(out / "radar-calibrations.json"));
  EXPECT_FALSE(watcher.RefreshOnce());
  // Removing a picture makes a second extraction visible. The archive's moved time is what
  // triggers it.
  fs::remove(out / "de_nuke_radar.png");
  // Moves the time by whole seconds because a plain rewrite could fall within the file system's
  // time resolution and look unchanged.
  fs::last_write_time(pak, fs::last_write_time(pak) + std::chrono::seconds(5));
  EXPECT_TRUE(watcher.RefreshOnce());
  EXPECT_TRUE(fs::exists(out / "de_nuke_radar.png"));
}

// The function returns a watcher and sets the caller's map folder, or returns null and leaves the
// folder as it was. Both results are checked on each path.
TEST_F(MapAssetsTest, LocalSiteServesTheGameMapsOnlyWhenTheGameIsThere) {
  std::string local;
  EXPECT_EQ(WatchGameMapAssets(true, &local), nullptr);
  EXPECT_EQ(local, "");
  local = "/somewhere";
  EXPECT_EQ(WatchGameMapAssets(false, &local), nullptr);
  EXPECT_EQ(local, "/somewhere");

  WriteGame();
  // CS2_BIN names the executable, and the installation is found from it: four folders up from
  // cs2.exe is the cs2 folder that holds the archive. An empty file will do, as the game is not
  // run.
  fs::path bin = root_ / "cs2" / "game" / "bin" / "win64" / "cs2.exe";
  fs::create_directories(bin.parent_path());
  std::ofstream(bin) << "";
  ::setenv("CS2_BIN", bin.c_str(), 1);
  ::setenv("DATA_DIR", (root_ / "data").c_str(), 1);
  // Cleared because the earlier value "/somewhere" would count as a folder that is already set.
  local.clear();
  auto watch = WatchGameMapAssets(false, &local);
  ASSERT_NE(watch, nullptr);
  EXPECT_EQ(local, (root_ / "data" / "maps").string());
  watch.reset();  // stops after the first extraction
  // No polling is needed here: resetting the watcher waits for the first extraction, so the index
  // has to exist by now.
  EXPECT_TRUE(fs::exists(root_ / "data" / "maps" / "radar-calibrations.json"));

  // A game without its archive changes nothing.
  fs::remove(PakOfInstallation((root_ / "cs2").string()));
  local.clear();
  EXPECT_EQ(WatchGameMapAssets(false, &local), nullptr);
  EXPECT_EQ(local, "");
  ::unsetenv("CS2_BIN");
  ::unsetenv("DATA_DIR");
}

}  // namespace
}  // namespace korvane::app
