// Map assets (radar images, models, calibration and line-up indexes) served
// from configured directories, and the index files the public configuration
// lists. A file is reached only by a plain name inside its directory: names
// are checked against the asset pattern and opened without following links,
// so neither "..", a path separator nor a symbolic link leaves the directory.
// Safe to call concurrently.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/content.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace korvane::app {

class Server;

// The content type of a map asset by its extension (.json, .png, .webp, .jpg,
// .glb, .hdr), or empty when the extension is not served.
std::string_view MapContentType(std::string_view name);

// True for the index files the front end discovers through the configuration:
// calibrations.json, official-lineups.json, radar-calibrations.json, and valid
// asset names ending in .json that begin with pro-lineups- or cs2util-lineups-.
bool MapIndexFile(std::string_view name);

// The map index files among the regular files (not links or directories) of
// `dir`, in name order. An unreadable or missing directory yields none.
std::vector<std::string> ListMapIndexFiles(const std::string& dir);

struct OpenedFile {
  std::unique_ptr<http::Content> content;
  std::chrono::system_clock::time_point modtime;  // whole seconds
};

// Opens the regular file `name` directly inside `dir` without following a
// link at the last step. Preconditions: `name` holds no "/" and is not "." or
// "..". NotFound when missing, a link or not a regular file; IOError otherwise.
Result<OpenedFile> OpenInDirectory(const std::string& dir, const std::string& name);

// GET /api/maps/shared/{asset} (and the local variant): serves the asset named
// by the path value `asset` from `dir` with its content type, private no-cache
// caching, a same-origin resource policy, its modification time, conditional
// and range requests; 404 "404 page not found" for a bad name or missing file.
void ServeMapAsset(const std::string& dir, http::Request& req, http::ResponseWriter& w);

// GET /api/maps/local/{asset}: as ServeMapAsset on LOCAL_MAPS_DIR, for
// requests from this machine only (404 otherwise).
void ServeLocalMap(const Server& s, http::Request& req, http::ResponseWriter& w);

}  // namespace korvane::app
