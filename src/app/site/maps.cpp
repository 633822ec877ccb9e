/*
 * Lists and serves map data files from a folder on disk. A request passes from ServeLocalMap,
 * which admits only this machine, to ServeMapAsset, which checks the name and extension before
 * OpenInDirectory touches the disk. The opened descriptor then moves into an FdContent, which
 * keeps it open for as long as the response needs to read. Links are refused both when listing and
 * when opening, so the two agree on what counts as a file.
 */
#include "app/site/maps.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "app/server.h"
#include "app/site/site.h"
#include "platform/http/file.h"

namespace korvane::app {

namespace {

// Matching is by case-sensitive suffix: "a.png" gives image/png, while "a.PNG" gives an empty type
// and so a 404. Adding a row here also makes that extension servable.
struct AssetType {
  const char* ext;
  const char* type;
};
constexpr AssetType kAssetTypes[] = {
    {".json", "application/json; charset=utf-8"}, {".png", "image/png"},
    {".webp", "image/webp"},                      {".jpg", "image/jpeg"},
    {".glb", "model/gltf-binary"},                {".hdr", "application/octet-stream"},
};

// substr clamps the length, so a string shorter than the prefix compares unequal instead of
// reading past its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// A descriptor closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind so the destructor does not close a descriptor that now belongs to someone
  // else.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class FdContent : public http::Content {
 public:
  FdContent(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) const override {
    for (;;) {
      // pread takes its own offset and leaves the shared file position alone, so concurrent reads
      // of one object do not disturb each other. It may return fewer bytes than asked, and 0 at
      // the end of the file; only an interrupted call is retried.
      ssize_t got = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Status::IOError(std::string("read: ") + std::strerror(errno));
    }
  }

 private:
  Fd fd_;
  const uint64_t size_;
};

}  // namespace

std::string_view MapContentType(std::string_view name) {
  for (const auto& t : kAssetTypes) {
    if (EndsWith(name, t.ext)) return t.type;
  }
  return {};
}

bool MapIndexFile(std::string_view name) {
  if (name == "calibrations.json" || name == "official-lineups.json" || name == "radar-calibrations.json") {
    return true;
  }
  // For example "pro-lineups-x.json" is accepted, and "pro-lineups-x.png" is not.
  return ValidAssetName(name) && EndsWith(name, ".json") &&
         (StartsWith(name, "pro-lineups-") || StartsWith(name, "cs2util-lineups-"));
}

std::vector<std::string> ListMapIndexFiles(const std::string& dir) {
  std::vector<std::string> names;
  if (dir.empty()) return names;
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return names;
  // closedir closes the descriptor given to fdopendir, so it gets a duplicate; dfd stays open for
  // fstatat and is closed by its own destructor.
  int fd_for_dir = ::dup(dfd.get());
  DIR* d = fd_for_dir >= 0 ? ::fdopendir(fd_for_dir) : nullptr;
  if (d == nullptr) {
    // A failed fdopendir does not take ownership, so the duplicate must be closed here.
    if (fd_for_dir >= 0) ::close(fd_for_dir);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!MapIndexFile(name)) continue;
    struct stat st;
    // lstat semantics: a link is not a regular file, whatever it points to.
    if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      names.push_back(std::move(name));
    }
  }
  ::closedir(d);
  // readdir returns names in no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<OpenedFile> OpenInDirectory(const std::string& dir, const std::string& name) {
  Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return Status::NotFound("map directory " + dir + ": " + std::strerror(errno));
  // O_NOFOLLOW refuses a link as the last (only) component; O_NONBLOCK keeps a
  // FIFO planted in the directory from stalling the open.
  Fd fd(::openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return Status::NotFound(name);
    return Status::IOError("open " + name + ": " + std::strerror(errno));
  }
  struct stat st;
  // Checks the descriptor already opened, not the path, so the type, size and time belong to the
  // very file that will be read, even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Status::NotFound(name + " is not a regular file");
  OpenedFile out;
  out.modtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  out.content = std::make_unique<FdContent>(fd.release(), static_cast<uint64_t>(st.st_size));
  return out;
}

void ServeMapAsset(const std::string& dir, http::Request& req, http::ResponseWriter& w) {
  std::string asset(req.Param("asset"));
  std::string_view type = MapContentType(asset);
  // An unlisted extension is refused before any file is opened.
  if (!ValidAssetName(asset) || type.empty()) return http::NotFound(w);
  auto file = OpenInDirectory(dir, asset);
  // Every open failure becomes a plain 404, including an empty dir when LOCAL_MAPS_DIR is unset.
  if (!file.ok()) return http::NotFound(w);
  w.SetHeader("Content-Type", type);
  w.SetHeader("Cache-Control", "private, no-cache");
  w.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
  http::ServeContent(req, w, asset, type, file->modtime, std::shared_ptr<const http::Content>(std::move(file->content)));
}

void ServeLocalMap(const Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!IsLoopbackRequest(req.remote_address(), req.Header("Host"))) return http::NotFound(w);
  ServeMapAsset(s.local_maps, req, w);
}

}  // namespace korvane::app
