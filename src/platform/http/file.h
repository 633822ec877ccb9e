// ServeFile: a directory of files served over HTTP without leaving it.
//
// The URL path is cleaned first ("." and ".." segments resolved, repeated
// slashes joined, never above "/"), so no spelling of the path names a file
// outside `root`. Symbolic links inside the tree are followed only while the
// file they reach still lies under `root`; a link out of it answers 404. A
// directory serves its index.html (no listings, no redirects). A path with a
// NUL names no file. A missing or refused file answers 404 with the text "404 page not found"; an unreadable
// one 403. Found files go through ServeContent with their modification time.
//
// Safe to call concurrently.
#pragma once

#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace korvane::http {

// Serves `url_path` (decoded, for example req.path()) from `root_dir`.
void ServeFile(Request& req, ResponseWriter& w, const std::string& root_dir, std::string_view url_path);

// Resolves `url_path` to a regular file under `root_dir` following the rules
// above (a directory yields its index.html). Returns the absolute file path,
// or NotFound when there is no such file inside the root.
Result<std::string> ResolveFile(const std::string& root_dir, std::string_view url_path);

// The answer to a missing file: 404, text/plain, "404 page not found".
void NotFound(ResponseWriter& w);

// The cleaned form of a URL path: begins with "/", no ".", "..", or empty
// segments; a trailing slash is kept ("/a/../b/" gives "/b/").
std::string CleanPath(std::string_view path);

}  // namespace korvane::http
