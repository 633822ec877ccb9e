// Finding the programs the tactical renderer needs, once at start.
// Pure reads of the file system and environment; thread-safe.
#pragma once

#include <string>

namespace korvane::app {

// `name` when it names an executable file (a path with a slash), else the
// first executable `name` on PATH; empty when none.
std::string FindProgram(const std::string& name);

// True when the render script is a regular file, the built front end
// (`dist_dir`, which the service hands the script as DIST_DIR) holds
// index.html, and Node (`node_bin`), Chromium (CHROMIUM_BIN, else `chromium`
// on PATH) and FFmpeg (FFMPEG_BIN, else `ffmpeg` on PATH) are found. The
// render script looks them up the same way.
bool RendererAvailable(const std::string& node_bin, const std::string& render_script, const std::string& dist_dir);

}  // namespace korvane::app
