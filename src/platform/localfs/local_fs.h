// Local folders and files on the machine the service runs on, with the
// operating system's specifics kept behind this header.
//
// A Directory is a handle on one folder. Everything below it is reached one
// name at a time relative to that handle and never through a symbolic link,
// junction or other reparse point, so a walk or an import that starts at a
// folder cannot leave it, whatever the names say or the tree turns into
// meanwhile. Handles and files are movable, not copyable, and not safe for
// concurrent use; distinct objects may be used from different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/localfs/scratch_lock.h"
#include "platform/result.h"

namespace korvane::localfs {

enum class EntryType { kFile, kDirectory, kOther };  // kOther: links, devices, pipes, sockets

// What the system says of one name (not following links) or one open file.
struct Entry {
  std::string name;
  EntryType type = EntryType::kOther;
  int64_t bytes = 0;
  int64_t modified_ns = 0;  // modification time, nanoseconds since 1970-01-01 UTC
};

struct Handle;  // the system's handle, defined per system

class File {
 public:
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Facts of the open file itself (the name may have moved meanwhile).
  Result<Entry> Stat() const;
  // Sequential read; 0 only at the end.
  Result<size_t> Read(char* buf, size_t n);
  // Positioned read, independent of Read's position; 0 only at the end.
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const;

 private:
  friend class Directory;
  friend class ScratchFile;
  explicit File(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

class Directory {
 public:
  // Opens the folder at `path` (absolute). NotFound when nothing is there;
  // IOError when it exists but cannot be opened as a folder.
  static Result<Directory> Open(const std::string& path);

  Directory(Directory&&) noexcept;
  Directory& operator=(Directory&&) noexcept;
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // The folder `name` directly inside this one; refused (IOError) when the
  // name is a link or reparse point, not a folder, or not a single name.
  Result<Directory> OpenChild(std::string_view name) const;
  // The regular file `name` directly inside this one, for reading; refused
  // like OpenChild for links and for anything but a regular file.
  Result<File> OpenFile(std::string_view name) const;
  // Calls `visit` for every entry but "." and ".." until it returns false. An
  // entry that cannot be examined is passed as its error. The status is the
  // listing's own failure.
  Status List(const std::function<bool(const Result<Entry>&)>& visit) const;

 private:
  explicit Directory(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

// A new file with owner-only permissions, created in `dir` (made, owner-only,
// when missing) and named `prefix` + random + `suffix`; removed with its
// contents when the object goes away. It is held by a ScratchLock while it
// lives, so one left by a process that died can be told from one in use.
class ScratchFile {
 public:
  static Result<ScratchFile> Create(const std::string& dir, const std::string& prefix, const std::string& suffix);
  ScratchFile(ScratchFile&&) noexcept;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  Status Write(const char* data, size_t n);
  Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const;
  const std::string& path() const { return path_; }

 private:
  ScratchFile(ScratchLock lock, File f, std::string path)
      : lock_(std::move(lock)), file_(std::move(f)), path_(std::move(path)) {}
  ScratchLock lock_;  // released last, after the file is gone
  File file_;
  std::string path_;  // empty once moved from
};

// The folder separator of file names shown to users and kept in tokens.
char Separator();
// True when `path` names a folder on this machine's own disks: on Windows a
// drive-letter path; on POSIX an absolute path that is not on a network file
// system (the nearest existing folder of the path is examined).
bool IsLocalFolderPath(std::string_view path);
// `path` cleaned lexically: one separator between names, no "." names, ".."
// resolved where it can be, no trailing separator.
std::string CleanPath(std::string_view path);
// `base` and `name` joined with the separator.
std::string JoinPath(std::string_view base, std::string_view name);
// The user's home folder, or empty.
std::string HomeFolder();
// Text under which two paths compare equal when they name the same file on
// this system's usual file systems (lower case on Windows).
std::string PathKey(std::string_view path);

}  // namespace korvane::localfs
