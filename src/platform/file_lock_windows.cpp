// File locks on Windows: a LockFileEx lock on the first byte of the file
// (opened shared, so a second process gets as far as the lock and is refused
// there). The handle is not inheritable, so a
// child process never keeps the lock alive.
#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>

#include "platform/file_lock.h"

namespace korvane::platform {

namespace {

std::wstring Wide(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end())).wstring();
}

}  // namespace

Result<std::unique_ptr<FileLock>> FileLock::TryAcquire(const std::string& path) {
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Status::IOError("cannot open the lock file " + path + " (error " + std::to_string(GetLastError()) + ")");
  }
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return Status::Unavailable("another process holds the lock on " + path);
    return Status::IOError("cannot lock " + path + " (error " + std::to_string(err) + ")");
  }
  return std::unique_ptr<FileLock>(new FileLock(path, reinterpret_cast<intptr_t>(h)));
}

FileLock::~FileLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

}  // namespace korvane::platform

#endif  // _WIN32
