// The few system calls the folder store needs to keep its promises (an
// object whole or not at all, a dead writer's files recognisable), one
// implementation per system: folder_fs_posix.cpp and folder_fs_windows.cpp.
//
// Paths are UTF-8. Every failure is an IOError naming the call and path; a
// full disk keeps "no space" in the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace korvane::objstore::fs {

// An open file; closes with the object.
class File {
 public:
  File() = default;
  explicit File(intptr_t handle) : handle_(handle) {}
  ~File();
  File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool open() const { return handle_ != -1; }
  intptr_t handle() const { return handle_; }

 private:
  intptr_t handle_ = -1;
};

// Creates `path`, which must not exist, for writing, and holds an exclusive
// lock on it while open: a file whose lock can be taken belongs to no live
// writer (see RemoveIfUnlocked).
Result<File> CreateExclusive(const std::string& path);
// Opens an existing file for reading; NotFound when it does not exist.
Result<File> OpenRead(const std::string& path);

Status WriteAll(const File& f, const char* data, size_t n);
// Overwrites bytes at `offset` (within what was written).
Status WriteAt(const File& f, uint64_t offset, const std::string& data);
// Reads up to `n` bytes at `offset`; 0 at the end.
Result<size_t> ReadAt(const File& f, uint64_t offset, char* buf, size_t n);
Result<int64_t> FileSize(const File& f);
// Seconds since the epoch of the file's last change.
Result<int64_t> ModifiedAt(const File& f);
// Appends `length` bytes of `from`, starting at `offset`, to `to` (by the
// system's in-kernel copy where there is one).
Status CopyRange(const File& from, uint64_t offset, uint64_t length, const File& to);
// Flushes the file's data to the disk.
Status Sync(const File& f);

// Renames `from` over `to` (replacing it in one step) and flushes the folder
// of `to`, so that after success a crash keeps the new file under that name.
Status RenameReplace(const std::string& from, const std::string& to);
// Creates the folder and its missing parents.
Status MakeDirs(const std::string& path);
// Removes a file; a missing one is no error.
Status RemoveFile(const std::string& path);
// Removes an empty folder; false when it is not empty or gone.
bool RemoveEmptyDir(const std::string& path);
// Removes a folder with everything in it; a missing one is no error.
Status RemoveTree(const std::string& path);

struct Entry {
  std::string name;
  bool dir = false;
};
// The entries of a folder (without "." and ".."); NotFound when it does not
// exist.
Result<std::vector<Entry>> ListDir(const std::string& path);

// Removes the file when no writer holds its lock; true when removed.
bool RemoveIfUnlocked(const std::string& path);

// Writes `data` to a new file `path` readable only by this user, unless the
// file exists; then (or after writing) returns what it holds. For the
// generated secrets: two first starts at once agree on one.
Result<std::string> CreateOrReadPrivate(const std::string& path, const std::string& data);

}  // namespace korvane::objstore::fs
