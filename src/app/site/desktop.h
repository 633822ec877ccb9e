// The desktop edition as the service offers it: the Windows package download
// and the local status of the tools the desktop features need.
// Reads settings from the environment on each call; safe to call concurrently.
#pragma once

#include <optional>
#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace korvane::app {

class Server;

inline constexpr const char* kWindowsArchiveName = "Korvane-Windows-x64.zip";

// The Windows package on disk: WINDOWS_INSTALLER_PATH, or on a local site
// without it .local/windows-release/Korvane-Windows-x64.zip (relative to the
// working directory); nullopt unless the path names an existing regular file.
std::optional<std::string> WindowsArchive(const Server& s);

// The link to the Windows package: WINDOWS_DOWNLOAD_URL when it is a valid web
// URL, else /api/desktop/download when an archive exists, else empty.
std::string WindowsDownloadURL(const Server& s);

// GET /api/desktop/download: the archive as an attachment, resumable (range
// and conditional requests honoured); 404 "404 page not found" without one.
void DownloadWindows(const Server& s, http::Request& req, http::ResponseWriter& w);

// GET /api/desktop/status (local desktop site, this machine only; 404
// otherwise): nine booleans — database, storage and recorder presence checked
// within 2 seconds, and whether each tool setting names an existing file.
void DesktopStatus(Server& s, http::Request& req, http::ResponseWriter& w);

}  // namespace korvane::app
