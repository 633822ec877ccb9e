// POSIX: folders are file descriptors; children are opened with openat and
// O_NOFOLLOW, so a link anywhere below a folder is refused, not followed.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/localfs/local_fs.h"

namespace korvane::localfs {

struct Handle {
  int fd = -1;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

Status Errno(std::string_view what) { return Status::IOError(std::string(what) + ": " + std::strerror(errno)); }

Entry FromStat(std::string name, const struct stat& st) {
  Entry e;
  e.name = std::move(name);
  e.type = S_ISREG(st.st_mode) ? EntryType::kFile : S_ISDIR(st.st_mode) ? EntryType::kDirectory : EntryType::kOther;
  e.bytes = static_cast<int64_t>(st.st_size);
  e.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return e;
}

bool SingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// File system types of network and cluster file systems (statfs f_type).
bool NetworkFileSystem(long type) {
  switch (static_cast<unsigned long>(type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x564CUL:      // NCP
    case 0x73757245UL:  // Coda
    case 0x5346414FUL:  // AFS
    case 0x6B414653UL:  // kAFS
    case 0x00C36400UL:  // Ceph
    case 0x01021997UL:  // 9P
    case 0x013111A8UL:  // IBRIX
    case 0x47504653UL:  // GPFS
    case 0x0BD00BD0UL:  // Lustre
    case 0x7461636FUL:  // OCFS2
    case 0x01161970UL:  // GFS2
      return true;
    default:
      return false;
  }
}

}  // namespace

File::File(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<Entry> File::Stat() const {
  struct stat st{};
  if (::fstat(h_->fd, &st) != 0) return Errno("fstat");
  return FromStat("", st);
}

Result<size_t> File::Read(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(h_->fd, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Errno("read");
  }
}

Result<size_t> File::ReadAt(int64_t offset, char* buf, size_t n) const {
  while (true) {
    ssize_t got = ::pread(h_->fd, buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Errno("pread");
  }
}

Directory::Directory(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

Result<Directory> Directory::Open(const std::string& path) {
  if (path.empty() || path[0] != '/') return Status::InvalidArgument("not an absolute path");
  auto h = std::make_unique<Handle>();
  h->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (h->fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status::NotFound("no folder at " + path);
    return Errno("open " + path);
  }
  return Directory(std::move(h));
}

Result<Directory> Directory::OpenChild(std::string_view name) const {
  if (!SingleName(name)) return Status::IOError("not a single name");
  auto h = std::make_unique<Handle>();
  h->fd = ::openat(h_->fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (h->fd < 0) return Errno("openat");
  return Directory(std::move(h));
}

Result<File> Directory::OpenFile(std::string_view name) const {
  if (!SingleName(name)) return Status::IOError("not a single name");
  auto h = std::make_unique<Handle>();
  // O_NONBLOCK: a pipe put where a demo was must not stall the open.
  h->fd = ::openat(h_->fd, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (h->fd < 0) return Errno("openat");
  struct stat st{};
  if (::fstat(h->fd, &st) != 0) return Errno("fstat");
  if (!S_ISREG(st.st_mode)) return Status::IOError("not a regular file");
  int flags = ::fcntl(h->fd, F_GETFL);
  if (flags >= 0) ::fcntl(h->fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(std::move(h));
}

Status Directory::List(const std::function<bool(const Result<Entry>&)>& visit) const {
  int fd = ::dup(h_->fd);
  if (fd < 0) return Errno("dup");
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return Errno("fdopendir");
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
  ::rewinddir(dir);
  while (true) {
    errno = 0;
    struct dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) return Errno("readdir");
      return Status::OK();
    }
    std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    bool go = ::fstatat(h_->fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? visit(FromStat(name, st))
                                                                               : visit(Errno("fstatat " + name));
    if (!go) return Status::OK();
  }
}

Result<ScratchFile> ScratchFile::Create(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  // The lock first (it makes the folders, owner-only), then the file it names.
  auto lock = ScratchLock::ForNewEntry(dir, prefix, suffix);
  if (!lock.ok()) return lock.status();
  std::string path = lock->entry();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(path.c_str());  // a leftover of a dead process: the lock is ours
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return Errno("create " + path);
  auto h = std::make_unique<Handle>();
  h->fd = fd;
  return ScratchFile(std::move(*lock), File(std::move(h)), path);
}

ScratchFile::ScratchFile(ScratchFile&& o) noexcept
    : lock_(std::move(o.lock_)), file_(std::move(o.file_)), path_(std::move(o.path_)) {
  o.path_.clear();
}

ScratchFile::~ScratchFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status ScratchFile::Write(const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(file_.h_->fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    data += put;
    n -= static_cast<size_t>(put);
  }
  return Status::OK();
}

Result<size_t> ScratchFile::ReadAt(int64_t offset, char* buf, size_t n) const { return file_.ReadAt(offset, buf, n); }

char Separator() { return '/'; }

bool IsLocalFolderPath(std::string_view path) {
  // "//host/share" is how some systems spell a network path.
  if (path.empty() || path[0] != '/' || path.substr(0, 2) == "//") return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::string at = CleanPath(path);
  while (true) {
    struct statfs fs{};
    if (::statfs(at.c_str(), &fs) == 0) return !NetworkFileSystem(static_cast<long>(fs.f_type));
    if (errno != ENOENT && errno != ENOTDIR) return false;
    if (at == "/") return false;
    auto slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
}

std::string CleanPath(std::string_view path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.emplace_back("..");
      }
    } else {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

std::string PathKey(std::string_view path) { return std::string(path); }

}  // namespace korvane::localfs

#endif  // !_WIN32
