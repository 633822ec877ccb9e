// Windows: handles opened with CreateFileW, FlushFileBuffers, MoveFileExW
// with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH (the rename and
// its folder entry reach the disk before it returns), CREATE_NEW for
// exclusive creation, and files opened without FILE_SHARE_DELETE so that a
// live writer's file cannot be removed under it.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/objstore/folder_fs.h"

namespace korvane::objstore::fs {

namespace {

// Converts UTF-8 to the UTF-16 the wide calls take, measuring first and then filling. "C:/data/x"
// becomes \\?\C:\data\x; a path without a drive letter gets no prefix.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  // Long paths: the \\?\ form lifts the 260-character limit.
  if (out.size() > 2 && out[1] == L':') out = L"\\\\?\\" + out;
  for (auto& c : out) {
    if (c == L'/') c = L'\\';
  }
  return out;
}

// Reads the thread's last error, so it has to run before another system call replaces it. Both
// disk-full codes become the "no space" text that callers can look for.
Status Failed(const char* call, const std::string& path) {
  DWORD err = ::GetLastError();
  std::string what = err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL ? "no space left on device"
                                                                             : "error " + std::to_string(err);
  return Status::IOError(std::string(call) + " " + path + ": " + what);
}

HANDLE H(const File& f) { return reinterpret_cast<HANDLE>(f.handle()); }

bool Missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

}  // namespace

File::~File() {
  // INVALID_HANDLE_VALUE is -1 as an integer, the same value that marks an empty File.
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

File& File::operator=(File&& other) noexcept {
  // A move onto itself must not close the handle it keeps. The source is set to -1 so that only
  // one File closes the handle.
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

// Until the File closes, other attempts to open, rename or delete `path` fail with a sharing
// violation, even from this process.
Result<File> CreateExclusive(const std::string& path) {
  // No sharing at all: the open handle is the writer's lock.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed("create", path);
  return File(reinterpret_cast<intptr_t>(h));
}

Result<File> OpenRead(const std::string& path) {
  // Shares everything, so an open reader does not stop others from writing or deleting the file. A
  // file still held by CreateExclusive cannot be opened here, since its handle shares nothing.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (Missing(::GetLastError())) return Status::NotFound(path);
    return Failed("open", path);
  }
  return File(reinterpret_cast<intptr_t>(h));
}

Status WriteAll(const File& f, const char* data, size_t n) {
  while (n > 0) {
    // WriteFile takes a 32-bit count, so large buffers go in steps of at most 1 GiB: 3 GiB takes
    // three calls. The handle's position moves on each time, which makes successive calls append.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), put = 0;
    if (!::WriteFile(H(f), data, chunk, &put, nullptr) || put == 0) return Failed("write", "");
    data += put;
    n -= put;
  }
  return Status::OK();
}

// On a synchronous handle like these, a write with an OVERLAPPED offset also moves the file
// position to the end of that write. Finish appending with WriteAll before patching earlier bytes,
// or the next append lands right after the patch.
Status WriteAt(const File& f, uint64_t offset, const std::string& data) {
  OVERLAPPED at{};
  // The 64-bit offset travels as two halves: 4 GiB + 5 gives Offset 5 and OffsetHigh 1.
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD put = 0;
  if (!::WriteFile(H(f), data.data(), static_cast<DWORD>(data.size()), &put, &at) || put != data.size()) {
    return Failed("write", "");
  }
  return Status::OK();
}

Result<size_t> ReadAt(const File& f, uint64_t offset, char* buf, size_t n) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(H(f), buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &at)) {
    // With an explicit offset, reading at or past the end is reported as this error, not as a
    // success with 0 bytes; callers rely on 0 to stop.
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return Failed("read", "");
  }
  return static_cast<size_t>(got);
}

Result<int64_t> FileSize(const File& f) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(H(f), &size)) return Failed("size", "");
  return static_cast<int64_t>(size.QuadPart);
}

Result<int64_t> ModifiedAt(const File& f) {
  FILETIME written;
  if (!::GetFileTime(H(f), nullptr, nullptr, &written)) return Failed("time", "");
  ULARGE_INTEGER t;
  t.LowPart = written.dwLowDateTime;
  t.HighPart = written.dwHighDateTime;
  // File times count 100 ns ticks, so dividing by ten million gives seconds. 116444736010000000
  // ticks are 11644473601 s, which becomes 1, one second into 1970. Fractions are dropped.
  return static_cast<int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;  // 1601 to 1970
}

// Reads at explicit offsets and appends at the position of `to`. A source shorter than offset +
// length is an error, but the bytes copied until then stay in `to`.
Status CopyRange(const File& from, uint64_t offset, uint64_t length, const File& to) {
  std::vector<char> buf(1 << 16);
  while (length > 0) {
    auto got = ReadAt(from, offset, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), length)));
    if (!got.ok()) return got.status();
    if (*got == 0) return Status::IOError("copy: source ended early");
    Status s = WriteAll(to, buf.data(), *got);
    if (!s.ok()) return s;
    offset += *got;
    length -= *got;
  }
  return Status::OK();
}

// FlushFileBuffers needs a handle with write access, so this works on a File from CreateExclusive
// and fails on one from OpenRead.
Status Sync(const File& f) {
  if (!::FlushFileBuffers(H(f))) return Failed("flush", "");
  return Status::OK();
}

// The writer has to close its File for `from` first, as that handle shares nothing and would block
// the move. MOVEFILE_COPY_ALLOWED is left out, so a move to another volume fails instead of
// turning into a copy that is not one step.
Status RenameReplace(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    if (Missing(::GetLastError())) return Status::NotFound("rename " + from + " to " + to);
    return Failed("rename", to);
  }
  return Status::OK();
}

Status MakeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Wide(path)), ec);
  if (ec) return Status::IOError("mkdir " + path + ": " + ec.message());
  return Status::OK();
}

Status RemoveFile(const std::string& path) {
  // A missing file or a missing parent folder both count as already removed.
  if (!::DeleteFileW(Wide(path).c_str()) && !Missing(::GetLastError())) return Failed("delete", path);
  return Status::OK();
}

bool RemoveEmptyDir(const std::string& path) { return ::RemoveDirectoryW(Wide(path).c_str()) != 0; }

Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(Wide(path)), ec);
  if (ec) return Status::IOError("remove " + path + ": " + ec.message());
  return Status::OK();
}

Result<std::vector<Entry>> ListDir(const std::string& path) {
  WIN32_FIND_DATAW data;
  // The search needs a pattern, not just the folder, and its first result arrives with the opening
  // call; hence the do-while below.
  HANDLE h = ::FindFirstFileW((Wide(path) + L"\\*").c_str(), &data);
  if (h == INVALID_HANDLE_VALUE) {
    if (Missing(::GetLastError())) return Status::NotFound(path);
    return Failed("list", path);
  }
  std::vector<Entry> out;
  do {
    std::wstring w = data.cFileName;
    // `continue` in a do-while jumps to the condition, so FindNextFileW still moves on to the next
    // entry.
    if (w == L"." || w == L"..") continue;
    int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), name.data(), n, nullptr, nullptr);
    // Junctions and symbolic links to folders carry the reparse flag and are listed as no folder,
    // so a walk that descends only into `dir` entries does not leave the tree through them.
    bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
               (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    out.push_back({std::move(name), dir});
  } while (::FindNextFileW(h, &data));
  ::FindClose(h);
  return out;
}

// There is no separate lock to test: the deletion itself is the test. A missing file gives false
// as well.
bool RemoveIfUnlocked(const std::string& path) {
  // A live writer's handle shares nothing, so deletion fails while it lives.
  return ::DeleteFileW(Wide(path).c_str()) != 0;
}

Result<std::string> CreateOrReadPrivate(const std::string& path, const std::string& data) {
  // A file in the user's own profile folder is private to the user by the
  // folder's inherited access rules.
  HANDLE h = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The file comes into being together with this unshared handle, so no other caller can open it
  // before the write and flush are done and `f` closes.
  if (h != INVALID_HANDLE_VALUE) {
    File f(reinterpret_cast<intptr_t>(h));
    Status s = WriteAll(f, data.data(), data.size());
    if (s.ok()) s = Sync(f);
    if (!s.ok()) return s;
    return data;
  }
  // Only an existing file leads to the reading branch; a missing folder or denied access is
  // reported as it is.
  if (::GetLastError() != ERROR_FILE_EXISTS) return Failed("create", path);
  // Waits 10 ms after each of up to 100 sharing violations, so about a second at least; the next
  // one is returned as an error. Other errors end the wait at once.
  for (int tries = 0;; ++tries) {
    HANDLE r = ::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (r == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_SHARING_VIOLATION && tries < 100) {
        ::Sleep(10);  // its creator is still writing it
        continue;
      }
      return Failed("open", path);
    }
    File f(reinterpret_cast<intptr_t>(r));
    std::string out;
    char buf[256];
    // Reads in pieces of up to 256 bytes until ReadAt returns 0, so the length need not be known
    // beforehand.
    for (uint64_t at = 0;;) {
      auto got = ReadAt(f, at, buf, sizeof buf);
      if (!got.ok()) return got.status();
      if (*got == 0) break;
      out.append(buf, *got);
      at += *got;
    }
    return out;
  }
}

}  // namespace korvane::objstore::fs

#endif  // _WIN32
