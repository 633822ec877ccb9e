// POSIX: descriptors, fsync, rename(2) over the target followed by an fsync
// of its folder, O_EXCL creation and flock(2) locks held by live writers.
#ifndef _WIN32

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/objstore/folder_fs.h"

namespace korvane::objstore::fs {

namespace {

// Reads errno, so it has to run before another failing call can overwrite it. Functions that hold
// only a File pass an empty path.
Status Failed(const char* call, const std::string& path) {
  return Status::IOError(std::string(call) + " " + path + ": " + std::strerror(errno));
}

int Fd(const File& f) { return static_cast<int>(f.handle()); }

// The folder whose entry a rename changes: "data/a" gives "data", "/a" gives "/", and a bare "a"
// gives ".".
std::string Parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

File::~File() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

File& File::operator=(File&& other) noexcept {
  // Without this check a move onto itself would close the descriptor it is about to keep. Setting
  // the source to -1 stops its destructor from closing the same number a second time.
  if (this != &other) {
    if (handle_ != -1) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

Result<File> CreateExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Failed("create", path);
  // Owns the descriptor from here on, so a failed lock closes it. The flock goes with the open
  // file, not the path: it lasts until this File, or the one it is moved into, closes.
  File f(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Failed("lock", path);
  return f;
}

Result<File> OpenRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOTDIR means a parent in the path is a plain file, so nothing can exist below it; that
    // counts as missing too.
    if (errno == ENOENT || errno == ENOTDIR) return Status::NotFound(path);
    return Failed("open", path);
  }
  return File(fd);
}

// Writes at the descriptor's own position, so successive calls append one after the other. A short
// write goes round again with the rest.
Status WriteAll(const File& f, const char* data, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(Fd(f), data, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Failed("write", "");
    data += put;
    n -= static_cast<size_t>(put);
  }
  return Status::OK();
}

// pwrite leaves the descriptor's position alone, so a WriteAll after this still continues where
// the last WriteAll stopped.
Status WriteAt(const File& f, uint64_t offset, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t put = ::pwrite(Fd(f), data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return Failed("write", "");
    done += static_cast<size_t>(put);
  }
  return Status::OK();
}

// May return fewer than `n` bytes before the end, so a caller that wants everything repeats until
// it gets 0.
Result<size_t> ReadAt(const File& f, uint64_t offset, char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::pread(Fd(f), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Failed("read", "");
  }
}

Result<int64_t> FileSize(const File& f) {
  struct stat st;
  if (::fstat(Fd(f), &st) != 0) return Failed("stat", "");
  return static_cast<int64_t>(st.st_size);
}

Result<int64_t> ModifiedAt(const File& f) {
  struct stat st;
  if (::fstat(Fd(f), &st) != 0) return Failed("stat", "");
  return static_cast<int64_t>(st.st_mtime);
}

// Tries the kernel's copy first and finishes with plain reads and writes where that is refused.
// Both write at the position of `to`, and `in` and `length` carry over between them, so a switch
// halfway neither repeats nor skips bytes.
Status CopyRange(const File& from, uint64_t offset, uint64_t length, const File& to) {
  auto in = static_cast<off_t>(offset);
  while (length > 0) {
    ssize_t n = ::copy_file_range(Fd(from), &in, Fd(to), nullptr, length, 0);
    if (n < 0 && errno == EINTR) continue;
    // The kernel or this pair of files does not support the in-kernel copy; other errors are real
    // failures and end the call.
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
    if (n <= 0) return n == 0 ? Status::IOError("copy: source ended early") : Failed("copy", "");
    length -= static_cast<uint64_t>(n);
  }
  // Copies what is left in 64 KiB steps: 150000 bytes go as 65536, 65536 and 18928.
  std::vector<char> buf(1 << 16);
  while (length > 0) {
    auto got = ReadAt(from, static_cast<uint64_t>(in), buf.data(), std::min<uint64_t>(buf.size(), length));
    if (!got.ok()) return got.status();
    if (*got == 0) return Status::IOError("copy: source ended early");
    Status s = WriteAll(to, buf.data(), *got);
    if (!s.ok()) return s;
    in += static_cast<off_t>(*got);
    length -= *got;
  }
  return Status::OK();
}

Status Sync(const File& f) {
  if (::fsync(Fd(f)) != 0) return Failed("fsync", "");
  return Status::OK();
}

// Flushes the folder entry only, not the contents of `from`: the writer has to call Sync on the
// file first, or a crash could leave the new name on missing data.
Status RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status::NotFound("rename " + from + " to " + to);
    return Failed("rename", to);
  }
  // The rename has already happened here, so an error from the steps below means the new file is
  // in place but may not survive a crash.
  std::string dir = Parent(to);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failed("open", dir);
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Failed("fsync", dir);
  return Status::OK();
}

Status MakeDirs(const std::string& path) {
  std::error_code ec;
  // A folder that already exists sets no error, so repeated calls succeed.
  std::filesystem::create_directories(path, ec);
  if (ec) return Status::IOError("mkdir " + path + ": " + ec.message());
  return Status::OK();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) return Failed("unlink", path);
  return Status::OK();
}

bool RemoveEmptyDir(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  // Symbolic links inside the tree are removed themselves; what they point to stays.
  std::filesystem::remove_all(path, ec);
  if (ec) return Status::IOError("remove " + path + ": " + ec.message());
  return Status::OK();
}

Result<std::vector<Entry>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return Status::NotFound(path);
    return Failed("opendir", path);
  }
  std::vector<Entry> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the entry is looked up. Links are not followed,
    // which matches the DT_DIR test: a link to a folder is listed as no folder. An entry that
    // vanished meanwhile also gets false.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), dir});
  }
  ::closedir(d);
  return out;
}

bool RemoveIfUnlocked(const std::string& path) {
  // A symbolic link at `path` fails to open and stays where it is.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool removed = false;
  // flock conflicts between separate opens even within one process, so this process's own writers
  // are respected too. The attempt does not wait: a held lock means false at once.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) removed = ::unlink(path.c_str()) == 0;
  ::close(fd);
  return removed;
}

// O_EXCL lets exactly one caller create the file; that one writes and returns its own `data`,
// while the others get EEXIST and return the file's contents instead of theirs.
Result<std::string> CreateOrReadPrivate(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Written under a temporary name first would need a second rename race;
    // the lock keeps a reader from seeing the file half written.
    ::flock(fd, LOCK_EX);
    File f(fd);
    Status s = WriteAll(f, data.data(), data.size());
    if (s.ok()) s = Sync(f);
    // A partly written file must not stay, or the next start would find it and take it for the
    // finished secret.
    if (!s.ok()) {
      ::unlink(path.c_str());
      return s;
    }
    return data;
  }
  if (errno != EEXIST) return Failed("create", path);
  int rd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (rd < 0) return Failed("open", path);
  File f(rd);
  // Waits for a creator that is still writing; one that has not yet taken
  // its lock left the file empty, so an empty file is read again shortly.
  ::flock(rd, LOCK_SH);
  for (int tries = 0; tries < 100; ++tries) {
    struct stat now;
    if (::fstat(rd, &now) == 0 && now.st_size > 0) break;
    ::usleep(10000);
    ::flock(rd, LOCK_SH);
  }
  struct stat st;
  if (::fstat(rd, &st) != 0) return Failed("stat", path);
  // Checks the open descriptor rather than the path, so the file tested is the file read. Any
  // group or other bit refuses it: 0640 & 077 is 040, while 0600 gives 0.
  if ((st.st_mode & 077) != 0) return Status::IOError(path + " may be read by other users; it must be mode 0600");
  std::string out;
  char buf[256];
  for (uint64_t at = 0;;) {
    auto got = ReadAt(f, at, buf, sizeof buf);
    if (!got.ok()) return got.status();
    if (*got == 0) break;
    out.append(buf, *got);
    at += *got;
  }
  return out;
}

}  // namespace korvane::objstore::fs

#endif  // _WIN32
