/*
 * Offers the Windows package for download and reports which local services and tools are ready.
 * The link and the download both go through WindowsArchive, which looks at the disk anew each
 * time, so a package put in place later is noticed without a restart. The status handler combines
 * live checks of the database and object store with plain tests of settings, and a failed check
 * becomes a false value in the answer, not an error response.
 */
#include "app/site/desktop.h"

#include <sys/stat.h>

#include <chrono>

#include "app/env.h"
#include "app/http/request_frame.h"
#include "app/server.h"
#include "app/site/site.h"
#include "app/library/storage.h"
#include "platform/http/content.h"
#include "platform/http/file.h"
#include "platform/pg/pool.h"

namespace korvane::app {

namespace {

// stat follows symbolic links, so a link to a regular file counts, while a directory does not.
bool RegularFile(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The setting holds an absolute path to an existing regular file.
bool ToolPresent(const char* setting) {
  std::string path = Env(setting);
  // A bare name such as "node" counts as missing, even if a PATH search would find it.
  return !path.empty() && path.front() == '/' && RegularFile(path);
}

}  // namespace

std::optional<std::string> WindowsArchive(const Server& s) {
  std::string path = Env("WINDOWS_INSTALLER_PATH");
  // The default path applies only while the setting is empty; a configured path that does not
  // exist gives no archive and does not fall back.
  if (path.empty() && !s.site.is_public) path = std::string(".local/windows-release/") + kWindowsArchiveName;
  if (!RegularFile(path)) return std::nullopt;
  return path;
}

std::string WindowsDownloadURL(const Server& s) {
  // A configured link wins over an archive on disk.
  std::string url = WebURL(Env("WINDOWS_DOWNLOAD_URL"), false);
  if (!url.empty()) return url;
  return WindowsArchive(s) ? "/api/desktop/download" : "";
}

void DownloadWindows(const Server& s, http::Request& req, http::ResponseWriter& w) {
  auto path = WindowsArchive(s);
  if (!path) return http::NotFound(w);
  auto content = http::OpenFileContent(*path);
  struct stat st;
  // The file can disappear after WindowsArchive saw it, so a failed open or stat is also answered
  // with 404.
  if (!content.ok() || ::stat(path->c_str(), &st) != 0) return http::NotFound(w);
  w.SetHeader("Content-Disposition", std::string("attachment; filename=") + kWindowsArchiveName);
  w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Cache-Control", "no-cache");
  auto modtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  http::ServeContent(req, w, kWindowsArchiveName, "application/zip", modtime,
                     std::shared_ptr<const http::Content>(std::move(*content)));
}

void DesktopStatus(Server& s, http::Request& req, http::ResponseWriter& w) {
  if (s.site.is_public || !s.desktop_enabled || !IsLoopbackRequest(req.remote_address(), req.Header("Host"))) {
    return http::NotFound(w);
  }
  // The ping, the query and the bucket check share this one two-second budget, so a slow database
  // leaves less time for the store.
  auto ctx = Context::WithTimeout(req.context(), std::chrono::seconds(2));
  bool database = s.db->Ping(ctx).ok();
  bool recorder = false;
  // Without a database the presence query is skipped and recorder stays false, as it does when the
  // query fails.
  if (database) {
    auto row = s.db->QueryRow(
        ctx, "SELECT EXISTS (SELECT 1 FROM recorder_presence WHERE seen_at > now() - interval '90 seconds')");
    recorder = row.ok() && row->Bool(0);
  }
  bool storage = s.s3 && s.s3->store().HeadBucket(ctx).ok();
  nlohmann::ordered_json body;
  body["database"] = database;
  body["storage"] = storage;
  body["recorder"] = recorder;
  body["node"] = ToolPresent("NODE_BIN");
  body["ffmpeg"] = ToolPresent("FFMPEG_BIN") && ToolPresent("FFPROBE_BIN");
  body["chromium"] = ToolPresent("CHROMIUM_BIN") || EnvTrue("KORVANE_CHROMIUM_READY");
  body["cs2"] = ToolPresent("CS2_BIN");
  body["hlae"] = ToolPresent("HLAE_BIN");
  body["practice"] = EnvTrue("KORVANE_PRACTICE_READY");
  w.SetHeader("Cache-Control", "no-store");
  WriteJSON(w, 200, body);
}

}  // namespace korvane::app
