// Windows: folders are handles; children are opened relative to the folder's
// handle with NtCreateFile (RootDirectory) and FILE_OPEN_REPARSE_POINT, and a
// child that turns out to be a reparse point (symbolic link, junction, mount
// point) is closed and refused, so nothing is followed out of the folder.
#ifdef _WIN32

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <vector>

#include "platform/localfs/local_fs.h"

#pragma comment(lib, "ntdll.lib")

namespace korvane::localfs {

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) ::CloseHandle(h);
  }
};

namespace {

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(const wchar_t* s, size_t len) {
  if (len == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, static_cast<int>(len), out.data(), n, nullptr, nullptr);
  return out;
}

Status LastError(std::string_view what) {
  return Status::IOError(std::string(what) + ": error " + std::to_string(::GetLastError()));
}

// 100-ns intervals since 1601 to nanoseconds since 1970.
int64_t UnixNanos(LARGE_INTEGER t) { return (t.QuadPart - 116444736000000000LL) * 100; }

bool SingleName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

Result<Entry> HandleEntry(HANDLE h) {
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return LastError("GetFileInformationByHandleEx");
  }
  Entry e;
  if (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    e.type = EntryType::kOther;
  } else {
    e.type = standard.Directory ? EntryType::kDirectory : EntryType::kFile;
  }
  e.bytes = standard.EndOfFile.QuadPart;
  e.modified_ns = UnixNanos(basic.LastWriteTime);
  return e;
}

// Opens `name` below `root` without following a reparse point.
Result<std::unique_ptr<Handle>> OpenBelow(HANDLE root, std::string_view name, bool directory) {
  if (!SingleName(name)) return Status::IOError("not a single name");
  std::wstring wide = Wide(name);
  UNICODE_STRING uname{};
  uname.Buffer = wide.data();
  uname.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  uname.MaximumLength = uname.Length;
  OBJECT_ATTRIBUTES attrs{};
  InitializeObjectAttributes(&attrs, &uname, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  auto h = std::make_unique<Handle>();
  constexpr ULONG kOpenReparsePoint = 0x00200000;  // FILE_OPEN_REPARSE_POINT
  constexpr ULONG kSynchronousIo = 0x00000020;     // FILE_SYNCHRONOUS_IO_NONALERT
  constexpr ULONG kDirectoryFile = 0x00000001;     // FILE_DIRECTORY_FILE
  constexpr ULONG kNonDirectoryFile = 0x00000040;  // FILE_NON_DIRECTORY_FILE
  ACCESS_MASK access = directory ? (FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE)
                                 : (FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE);
  NTSTATUS st = ::NtCreateFile(&h->h, access, &attrs, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE |
                               FILE_SHARE_DELETE, FILE_OPEN,
                               kOpenReparsePoint | kSynchronousIo | (directory ? kDirectoryFile : kNonDirectoryFile),
                               nullptr, 0);
  if (st < 0) {
    h->h = INVALID_HANDLE_VALUE;
    return Status::IOError("NtCreateFile failed");
  }
  auto entry = HandleEntry(h->h);
  if (!entry.ok()) return entry.status();
  if (entry->type != (directory ? EntryType::kDirectory : EntryType::kFile)) {
    return Status::IOError("a link, junction or other reparse point");
  }
  return h;
}

}  // namespace

File::File(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<Entry> File::Stat() const { return HandleEntry(h_->h); }

Result<size_t> File::Read(char* buf, size_t n) {
  DWORD got = 0;
  if (!::ReadFile(h_->h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, nullptr)) {
    return LastError("ReadFile");
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(int64_t offset, char* buf, size_t n) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!::ReadFile(h_->h, buf, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &got, &at)) {
    if (::GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return LastError("ReadFile");
  }
  return static_cast<size_t>(got);
}

Directory::Directory(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

Result<Directory> Directory::Open(const std::string& path) {
  if (!IsLocalFolderPath(path)) return Status::InvalidArgument("not a drive-letter path");
  auto h = std::make_unique<Handle>();
  h->h = ::CreateFileW(Wide(path).c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h->h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Status::NotFound("no folder at " + path);
    return LastError("CreateFileW " + path);
  }
  auto entry = HandleEntry(h->h);
  if (!entry.ok()) return entry.status();
  if (entry->type != EntryType::kDirectory && entry->type != EntryType::kOther) {
    return Status::IOError("not a folder: " + path);
  }
  return Directory(std::move(h));
}

Result<Directory> Directory::OpenChild(std::string_view name) const {
  auto h = OpenBelow(h_->h, name, true);
  if (!h.ok()) return h.status();
  return Directory(std::move(*h));
}

Result<File> Directory::OpenFile(std::string_view name) const {
  auto h = OpenBelow(h_->h, name, false);
  if (!h.ok()) return h.status();
  return File(std::move(*h));
}

Status Directory::List(const std::function<bool(const Result<Entry>&)>& visit) const {
  std::vector<char> buf(64 * 1024);
  FILE_INFO_BY_HANDLE_CLASS cls = FileIdBothDirectoryRestartInfo;
  while (true) {
    if (!::GetFileInformationByHandleEx(h_->h, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      if (::GetLastError() == ERROR_NO_MORE_FILES) return Status::OK();
      return LastError("GetFileInformationByHandleEx");
    }
    cls = FileIdBothDirectoryInfo;
    auto* info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(buf.data());
    while (true) {
      std::string name = Narrow(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != "." && name != "..") {
        Entry e;
        e.name = name;
        if (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
          e.type = EntryType::kOther;
        } else if (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          e.type = EntryType::kDirectory;
        } else if (info->FileAttributes & FILE_ATTRIBUTE_DEVICE) {
          e.type = EntryType::kOther;
        } else {
          e.type = EntryType::kFile;
        }
        e.bytes = info->EndOfFile.QuadPart;
        e.modified_ns = UnixNanos(info->LastWriteTime);
        if (!visit(e)) return Status::OK();
      }
      if (info->NextEntryOffset == 0) break;
      info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO*>(reinterpret_cast<char*>(info) + info->NextEntryOffset);
    }
  }
}

Result<ScratchFile> ScratchFile::Create(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  // The lock first (it makes the folders), then the file it names.
  for (int attempt = 0; attempt < 16; ++attempt) {
    auto lock = ScratchLock::ForNewEntry(dir, prefix, suffix);
    if (!lock.ok()) return lock.status();
    std::string path = lock->entry();
    auto h = std::make_unique<Handle>();
    // CREATE_NEW never opens an existing name; the file is deleted on close.
    h->h = ::CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h->h != INVALID_HANDLE_VALUE) return ScratchFile(std::move(*lock), File(std::move(h)), path);
    if (::GetLastError() != ERROR_FILE_EXISTS) return LastError("CreateFileW " + path);
  }
  return Status::IOError("no free scratch file name in " + dir);
}

ScratchFile::ScratchFile(ScratchFile&& o) noexcept
    : lock_(std::move(o.lock_)), file_(std::move(o.file_)), path_(std::move(o.path_)) {
  o.path_.clear();
}

ScratchFile::~ScratchFile() = default;  // FILE_FLAG_DELETE_ON_CLOSE removes it with the handle

Status ScratchFile::Write(const char* data, size_t n) {
  while (n > 0) {
    DWORD put = 0;
    if (!::WriteFile(file_.h_->h, data, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), &put, nullptr)) {
      return LastError("WriteFile");
    }
    data += put;
    n -= put;
  }
  return Status::OK();
}

Result<size_t> ScratchFile::ReadAt(int64_t offset, char* buf, size_t n) const { return file_.ReadAt(offset, buf, n); }

char Separator() { return '\\'; }

bool IsLocalFolderPath(std::string_view path) {
  // A drive letter, a colon and a separator; "\\server\share" and "\\?\" paths are refused.
  if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':' ||
      (path[2] != '\\' && path[2] != '/')) {
    return false;
  }
  wchar_t root[] = {static_cast<wchar_t>(path[0]), L':', L'\\', 0};
  return ::GetDriveTypeW(root) != DRIVE_REMOTE;
}

std::string CleanPath(std::string_view path) {
  std::string head, rest;
  if (path.size() >= 2 && path[1] == ':') {
    head = std::string(path.substr(0, 2)) + "\\";
    path.remove_prefix(2);
  }
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    i = j + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) rest += (k ? "\\" : "") + parts[k];
  return head + rest;
}

std::string JoinPath(std::string_view base, std::string_view name) {
  std::string out(base);
  if (out.empty() || (out.back() != '\\' && out.back() != '/')) out += '\\';
  out += name;
  return out;
}

std::string HomeFolder() {
  const char* home = std::getenv("USERPROFILE");
  return home ? home : "";
}

std::string PathKey(std::string_view path) {
  std::wstring wide = Wide(path);
  for (auto& c : wide) c = static_cast<wchar_t>(std::towlower(c));
  return Narrow(wide.data(), wide.size());
}

}  // namespace korvane::localfs

#endif  // _WIN32
