// Windows: the lock is LockFileEx on the lock file, opened with every sharing
// mode so that others can open it to try the lock and the owner can delete it
// while open; a file deleted between its opening and the lock shows as
// delete-pending.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "platform/crypto.h"
#include "platform/localfs/scratch_lock.h"

namespace korvane::localfs {

namespace {

// Implements ScratchLock with a locked file beside the entry. ForNewEntry makes the folders and
// picks names for ForEntry, which creates the lock file, while TryTake opens an existing one; both
// then go through Hold, which decides whether the lock really counts. A LockHandle is built only
// after Hold succeeds, because its destructor deletes the file, and on failure that file may be
// another process's lock.
std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Status LastError(const std::string& what) {
  return Status::IOError(what + ": error " + std::to_string(::GetLastError()));
}

// DELETE access is needed for ~LockHandle to mark the file deleted. A link is opened as itself, so
// that Hold can see and refuse it.
HANDLE OpenLockFile(const std::string& path, DWORD disposition) {
  return ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Takes the lock without waiting; false when someone holds it or the file is
// on its way out.
bool Hold(HANDLE h) {
  // Zeroed, so the one locked byte is at offset 0; a range may lie past the end, so an empty file
  // can be locked.
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return false;
  FILE_STANDARD_INFO info{};
  // Checked after locking: an opener may get the lock just as the old owner marks the file deleted
  // and closes it, and would then hold a file about to vanish. On false the lock may still be
  // held, so callers must close the handle.
  if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info) || info.DeletePending ||
      info.Directory) {
    return false;
  }
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         !(tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Makes each missing level in turn: "C:\work\tmp" skips "C:", then creates "C:\work" and
// "C:\work\tmp".
Status MakeFolders(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/' && dir[i] != '\\') continue;
    std::string at = dir.substr(0, i);
    if (at.size() == 2 && at[1] == ':') continue;  // a drive
    if (!::CreateDirectoryW(Wide(at).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return LastError("create folder " + at);
    }
  }
  return Status::OK();
}

// Needs a path at least as long as the suffix, or the subtraction wraps; TryTake checks this
// first.
std::string EntryOf(const std::string& lock_path) {
  return lock_path.substr(0, lock_path.size() - kScratchLockSuffix.size());
}

}  // namespace

struct LockHandle {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::string path;
  ~LockHandle() {
    if (h == INVALID_HANDLE_VALUE) return;
    FILE_DISPOSITION_INFO gone{TRUE};  // deleted while still held, then released
    ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    ::CloseHandle(h);
  }
};

ScratchLock::ScratchLock(std::unique_ptr<LockHandle> h, std::string entry) : h_(std::move(h)), entry_(std::move(entry)) {}
ScratchLock::ScratchLock(ScratchLock&&) noexcept = default;
ScratchLock& ScratchLock::operator=(ScratchLock&&) noexcept = default;
ScratchLock::~ScratchLock() = default;

Result<ScratchLock> ScratchLock::ForNewEntry(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  Status st = MakeFolders(dir);
  if (!st.ok()) return st;
  // Each try uses the first 12 characters of a new token. Any failure leads to another try, and
  // its specific error is dropped.
  for (int tries = 0; tries < 5; ++tries) {
    std::string entry = dir + "\\" + std::string(prefix) + crypto::Token().substr(0, 12) + std::string(suffix);
    auto held = ForEntry(entry);
    if (held.ok()) return held;
  }
  return Status::IOError("cannot hold a lock file in " + dir);
}

Result<ScratchLock> ScratchLock::ForEntry(const std::string& entry) {
  std::string path = entry + std::string(kScratchLockSuffix);
  // CREATE_NEW fails if the lock file exists, even one nobody holds; taking over a leftover is
  // TryTake's job.
  HANDLE h = OpenLockFile(path, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return LastError("create " + path);
  if (!Hold(h)) {
    ::CloseHandle(h);
    return Status::IOError("cannot hold " + path);
  }
  auto lh = std::make_unique<LockHandle>();
  lh->h = h;
  lh->path = path;
  return ScratchLock(std::move(lh), entry);
}

// The result owns the lock file and deletes it when destroyed, so a caller clearing a leftover
// should remove the entry while still holding it.
std::optional<ScratchLock> ScratchLock::TryTake(const std::string& lock_path) {
  if (lock_path.size() <= kScratchLockSuffix.size()) return std::nullopt;
  HANDLE h = OpenLockFile(lock_path, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  if (!Hold(h)) {
    ::CloseHandle(h);
    return std::nullopt;
  }
  auto lh = std::make_unique<LockHandle>();
  lh->h = h;
  lh->path = lock_path;
  return ScratchLock(std::move(lh), EntryOf(lock_path));
}

}  // namespace korvane::localfs

#endif  // _WIN32
