/*
 * Turns the game's archive into radar PNGs plus radar-calibrations.json, which tells how to place
 * them, and copies one map's share of that result into another folder. ExtractMapAssets pairs each
 * overview text with its radar texture and writes the index after the pictures it names.
 * StageRadar reads such an index from the first folder that knows the map. During extraction a bad
 * map or level is logged and passed over, whereas a failure to open the archive, create the folder
 * or write the index ends the run.
 */
#include "app/site/map_assets.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "game/files/image.h"
#include "game/files/overview.h"
#include "game/files/texture.h"
#include "game/files/vpk.h"
#include "app/site/site.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
namespace gf = korvane::game::files;

constexpr std::string_view kOverviewDir = "resource/overviews/";
constexpr std::string_view kRadarDir = "panorama/images/overheadmaps/";
constexpr uint64_t kMaxOverviewBytes = 1 << 20;
// 4096 x 4096 pixels at 4 bytes are 64 MiB, and a full mip chain adds about a third, giving some
// 85 MiB, which fits below this limit.
constexpr uint64_t kMaxTextureBytes = 96ull << 20;  // a 4096² RGBA mip chain and its headers

// Names become parts of file paths, so the whole name must match: no dots or separators, 2 to 64
// characters, and no leading underscore. "de_dust2" passes, "a/b" does not.
bool ValidMap(std::string_view name) {
  static const RE2 pattern("[a-z0-9][a-z0-9_]{1,63}");
  return RE2::FullMatch(name, pattern);
}
bool ValidLevel(std::string_view name) {
  static const RE2 pattern("[a-z0-9_]{1,32}");
  return RE2::FullMatch(name, pattern);
}

// Writes `bytes` to `dir/name` through a temporary file in the same folder.
Status WriteFileAtomically(const fs::path& dir, const std::string& name, std::string_view bytes) {
  // The random part keeps two writers of the same name off each other's temporary file. Staying in
  // one folder lets the rename replace the target in a single step, so a reader finds the old file
  // or the new one, not half of one.
  fs::path tmp = dir / ("." + name + "." + crypto::Token().substr(0, 12) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the test because buffered data may be written only now, and a full disk would
    // show up here.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return Status::IOError("cannot write " + (dir / name).string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, dir / name, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Status::IOError("cannot rename into " + (dir / name).string());
  }
  return Status::OK();
}

// The radar texture of `map` (and level, "" for the main image): the _psd name
// first, then the other names the game uses.
const gf::VpkEntry* FindRadar(const gf::Vpk& vpk, const std::string& map, const std::string& level) {
  // Map "de_nuke" with level "lower" is looked up first as
  // panorama/images/overheadmaps/de_nuke_lower_radar_psd.vtex_c.
  std::string base = std::string(kRadarDir) + map + (level.empty() ? "" : "_" + level) + "_radar";
  for (const char* suffix : {"_psd.vtex_c", "_tga.vtex_c", ".vtex_c"}) {
    if (const gf::VpkEntry* e = vpk.Find(base + suffix)) return e;
  }
  return nullptr;
}

// Decodes one radar texture and writes it as `png_name`.
Status WriteRadar(const gf::Vpk& vpk, const gf::VpkEntry& entry, const fs::path& out, const std::string& png_name) {
  auto bytes = vpk.Read(entry, kMaxTextureBytes);
  if (!bytes.ok()) return bytes.status();
  auto image = gf::DecodeTexture(*bytes);
  if (!image.ok()) return image.status();
  auto png = gf::EncodePng(*image);
  if (!png.ok()) return png.status();
  return WriteFileAtomically(out, png_name, *png);
}

// Pictures only: what the renderer draws.
std::string_view MapContentTypeOf(const std::string& name) {
  // The length test also rejects a file called just ".png"; the match is case-sensitive.
  return name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0 ? "image/png" : "";
}

}  // namespace

std::string PakOfInstallation(const std::string& install_dir) {
  return (fs::path(install_dir) / "game" / "csgo" / "pak01_dir.vpk").string();
}

std::string PakOfGameDir(const std::string& game_dir) { return (fs::path(game_dir) / "pak01_dir.vpk").string(); }

Result<MapAssetsReport> ExtractMapAssets(const std::string& pak_dir_vpk, const std::string& out_dir) {
  auto vpk = gf::Vpk::Open(pak_dir_vpk);
  if (!vpk.ok()) return vpk.status();
  fs::path out(out_dir);
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return Status::IOError("cannot create " + out_dir);

  // Overview files by map name, in name order.
  std::map<std::string, const gf::VpkEntry*> overviews;
  for (const auto& e : vpk->entries()) {
    std::string_view p = e.path;
    // The 5 stands for at least one character of name plus ".txt", which also keeps the suffix
    // arithmetic below within the string.
    if (p.substr(0, kOverviewDir.size()) != kOverviewDir || p.size() < kOverviewDir.size() + 5) continue;
    std::string_view file = p.substr(kOverviewDir.size());
    if (file.substr(file.size() - 4) != ".txt") continue;
    std::string map(file.substr(0, file.size() - 4));
    // A file in a subfolder leaves a slash in its name and is dropped here. The map stores
    // pointers to the archive's entries, so vpk must outlive it.
    if (ValidMap(map)) overviews.emplace(map, &e);
  }

  MapAssetsReport report;
  nlohmann::ordered_json index = nlohmann::ordered_json::object();
  for (const auto& [map, entry] : overviews) {
    const gf::VpkEntry* radar = FindRadar(*vpk, map, "");
    // Such a map counts neither as done nor as skipped, so the progress log may end below its "of"
    // figure.
    if (radar == nullptr) continue;  // an overview without a radar (old or test maps)
    auto text = vpk->Read(*entry, kMaxOverviewBytes);
    // A read failure is carried into the same Result as a parse failure, so one branch handles
    // both.
    Result<gf::Overview> overview = text.ok() ? gf::ParseOverview(*text) : Result<gf::Overview>(text.status());
    if (!overview.ok()) {
      log::Warn("map skipped", {{"map", map}, {"error", overview.status().ToString()}});
      report.skipped++;
      continue;
    }
    std::string image = map + "_radar.png";
    Status written = WriteRadar(*vpk, *radar, out, image);
    if (!written.ok()) {
      log::Warn("map skipped", {{"map", map}, {"error", written.ToString()}});
      report.skipped++;
      continue;
    }
    nlohmann::ordered_json cal;
    cal["posX"] = overview->pos_x;
    cal["posY"] = overview->pos_y;
    cal["scale"] = overview->scale;
    cal["size"] = 1024;  // the scale's reference width, whatever the picture's pixels
    cal["image"] = image;
    nlohmann::ordered_json levels = nlohmann::ordered_json::array();
    for (const auto& level : overview->levels) {
      std::string level_image = image;
      // The default level reuses the main picture written above; other levels need a texture of
      // their own.
      if (level.name != "default") {
        if (!ValidLevel(level.name)) continue;
        const gf::VpkEntry* lower = FindRadar(*vpk, map, level.name);
        level_image = map + "_" + level.name + "_radar.png";
        // A missing texture is turned into an error so that it takes the same path as a failed
        // decode: the level is dropped and the map stays.
        Status s = lower ? WriteRadar(*vpk, *lower, out, level_image) : Status::NotFound("no image");
        if (!s.ok()) {
          log::Warn("map level skipped", {{"map", map}, {"level", level.name}, {"error", s.ToString()}});
          continue;
        }
      }
      levels.push_back({{"name", level.name},
                        {"altitudeMin", level.altitude_min},
                        {"altitudeMax", level.altitude_max},
                        {"image", level_image}});
    }
    // A single level offers no choice, so it is left out. A map with "default" and "lower" whose
    // lower picture failed therefore has no levels key.
    if (levels.size() > 1) cal["levels"] = std::move(levels);
    index[map] = std::move(cal);
    report.maps++;
    log::Info("map extracted", {{"map", map}, {"done", report.maps}, {"of", static_cast<int>(overviews.size())}});
  }
  Status s = WriteFileAtomically(out, "radar-calibrations.json", index.dump(2) + "\n");
  if (!s.ok()) return s;
  return report;
}

Status StageRadar(const std::vector<std::string>& dirs, const std::string& map_name, const std::string& dest) {
  // Keeps what follows the last slash or backslash, then cuts at the last dot: "maps/de_dust2.bsp"
  // becomes "de_dust2".
  std::string map = map_name.substr(map_name.find_last_of("/\\") == std::string::npos ? 0 : map_name.find_last_of("/\\") + 1);
  if (size_t dot = map.rfind('.'); dot != std::string::npos) map.resize(dot);
  // An unusable name is not an error: nothing is staged and the caller gets OK, just as when no
  // folder knows the map.
  if (!ValidMap(map)) return Status::OK();
  auto plain_file = [](const fs::path& p) {
    std::error_code ec;
    // is_regular_file follows links, so links are ruled out separately; a linked index or picture
    // is treated as absent.
    return !fs::is_symlink(p, ec) && fs::is_regular_file(p, ec);
  };
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    fs::path index_path = fs::path(dir) / "radar-calibrations.json";
    if (!plain_file(index_path)) continue;
    std::ifstream in(index_path, std::ios::binary);
    // With exceptions turned off, malformed JSON yields a discarded value, which fails the
    // is_object test below and moves the search to the next folder.
    auto index = nlohmann::json::parse(in, nullptr, false);
    if (!index.is_object() || !index.contains(map) || !index[map].is_object()) continue;
    const nlohmann::json& entry = index[map];
    std::vector<std::string> images;
    if (entry.contains("image") && entry["image"].is_string()) images.push_back(entry["image"]);
    if (entry.contains("levels") && entry["levels"].is_array()) {
      for (const auto& l : entry["levels"]) {
        if (l.is_object() && l.contains("image") && l["image"].is_string()) images.push_back(l["image"]);
      }
    }
    fs::path out = fs::path(dest) / "radar";
    std::error_code ec;
    fs::create_directories(out, ec);
    if (ec) return Status::IOError("cannot create " + out.string());
    for (const auto& name : images) {
      // These names come from the index on disk, so they are checked before being joined to a
      // path.
      if (!ValidAssetName(name) || MapContentTypeOf(name).empty()) continue;
      fs::path from = fs::path(dir) / name;
      if (!plain_file(from)) continue;
      // The default level names the main picture again, so the same file can be copied twice;
      // without overwriting, the second copy would fail.
      fs::copy_file(from, out / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return Status::IOError("cannot copy " + from.string());
    }
    // The staged index keeps the full one's name and shape but holds this map alone. Returning
    // here means the first folder with an entry wins and later ones are not consulted.
    nlohmann::json only = nlohmann::json::object();
    only[map] = entry;
    return WriteFileAtomically(out, "radar-calibrations.json", only.dump());
  }
  return Status::OK();
}

// Options start at argv[2], and two flag and value pairs make argc exactly 6, in either order. An
// unknown flag clears both values and ends the loop, which leads to the usage text; so does giving
// one flag twice, since the other stays empty. Exit codes are 2 for wrong usage, 1 for a failed
// extraction and 0 otherwise, even if some maps were skipped.
int MapAssetsCommand(int argc, char** argv) {
  std::string game, out;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--game") game = argv[i + 1];
    else if (flag == "--out") out = argv[i + 1];
    else game.clear(), out.clear(), i = argc;
  }
  if (argc != 6 || game.empty() || out.empty()) {
    std::fprintf(stderr, "用法：korvane map-assets --game <CS2 安装目录> --out <输出目录>\n");
    return 2;
  }
  std::string pak = PakOfInstallation(game);
  log::Info("extracting map assets", {{"archive", pak}, {"out", out}});
  auto report = ExtractMapAssets(pak, out);
  if (!report.ok()) {
    log::Error("map assets failed", {{"error", report.status().ToString()}});
    return 1;
  }
  log::Info("map assets written", {{"maps", report->maps}, {"skipped", report->skipped}, {"out", out}});
  return 0;
}

}  // namespace korvane::app
