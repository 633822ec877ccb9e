// The map assets a CS2 installation holds: for every map whose overview file
// and radar image are both in the game's pak01 archive, the radar pictures as
// PNG files and one radar-calibrations.json index, the format the web front
// end reads:
//   { "<map>": { "posX": …, "posY": …, "scale": …, "size": 1024,
//                "image": "<map>_radar.png",
//                "levels": [ { "name": "default", "altitudeMin": …, "altitudeMax": …, "image": … },
//                            { "name": "lower", … } ] } }
// ("levels" only for maps of several floors; a level without its image is left
// out). Archive entries are looked up by names built from valid map names;
// output files are named by us, inside the output folder only. A damaged
// entry skips its map with a log line. Safe to call from any thread, one
// extraction per output folder at a time.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace korvane::app {

// The archive of a CS2 installation folder (the one holding game/csgo).
std::string PakOfInstallation(const std::string& install_dir);
// The archive of the game folder ("csgo") that CS2_BIN leads to.
std::string PakOfGameDir(const std::string& game_dir);

struct MapAssetsReport {
  int maps = 0;     // maps written
  int skipped = 0;  // maps with an overview but a missing or damaged image
};

// Extracts from the archive `pak_dir_vpk` into `out_dir` (created when
// missing). Pictures are written first and the index last, each through a
// temporary file renamed into place. NotFound when the archive is missing,
// Corruption when it cannot be read at all.
Result<MapAssetsReport> ExtractMapAssets(const std::string& pak_dir_vpk, const std::string& out_dir);

// Copies the radar calibration and pictures of `map` (a match's map name; a
// path or extension around it is dropped) from the first of `dirs` whose
// radar-calibrations.json lists it into `dest`/radar, with an index of that
// map alone, for the tactical renderer. Nothing is copied when no folder has
// the map; names are checked against the map asset pattern, links refused.
Status StageRadar(const std::vector<std::string>& dirs, const std::string& map, const std::string& dest);

// korvane map-assets --game DIR --out DIR: ExtractMapAssets once, for a
// public site's SHARED_MAPS_DIR. Needs no database or store. Returns the exit
// code.
int MapAssetsCommand(int argc, char** argv);

}  // namespace korvane::app
