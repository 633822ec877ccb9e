#include "platform/http/file.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/http/content.h"

namespace korvane::http {

namespace {

// realpath(3) as a Result: NotFound when the path or a component is missing.
Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Status::NotFound(path);
    return Status::IOError("resolve " + path + ": " + std::strerror(errno));
  }
  return std::string(buf);
}

bool IsUnder(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/');
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  bool trailing = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path.ends_with("/.."));
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

Result<std::string> ResolveFile(const std::string& root_dir, std::string_view url_path) {
  // The system would end the file name at a NUL.
  if (url_path.find('\0') != std::string_view::npos) return Status::NotFound("NUL in path");
  auto root = RealPath(root_dir);
  if (!root.ok()) return root.status();
  auto file = RealPath(*root + CleanPath(url_path));
  if (!file.ok()) return file.status();
  if (!IsUnder(*file, *root)) return Status::NotFound("path leaves the served directory");
  struct stat st;
  if (::stat(file->c_str(), &st) != 0) return Status::NotFound(*file);
  if (S_ISDIR(st.st_mode)) {
    auto index = RealPath(*file + "/index.html");
    if (!index.ok()) return index.status();
    if (!IsUnder(*index, *root)) return Status::NotFound("path leaves the served directory");
    if (::stat(index->c_str(), &st) != 0) return Status::NotFound(*index);
    file = std::move(index);
  }
  if (!S_ISREG(st.st_mode)) return Status::NotFound("not a regular file");
  return file;
}

void NotFound(ResponseWriter& w) { WriteText(w, 404, "404 page not found\n"); }

void ServeFile(Request& req, ResponseWriter& w, const std::string& root_dir, std::string_view url_path) {
  auto path = ResolveFile(root_dir, url_path);
  if (!path.ok()) {
    if (path.status().IsNotFound()) return NotFound(w);
    return WriteText(w, 403, "403 Forbidden\n");
  }
  auto content = OpenFileContent(*path);
  if (!content.ok()) {
    if (content.status().IsNotFound()) return NotFound(w);
    return WriteText(w, 403, "403 Forbidden\n");
  }
  struct stat st;
  std::optional<std::chrono::system_clock::time_point> modtime;
  if (::stat(path->c_str(), &st) == 0) {
    modtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  }
  ServeContent(req, w, *path, "", modtime, std::shared_ptr<const Content>(std::move(*content)));
}

}  // namespace korvane::http
