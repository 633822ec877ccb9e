#include "platform/host/console_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/stat.h>

namespace korvane::host {
namespace {

// Reads [offset, offset + max) of the file; returns fewer bytes when the file
// ends earlier (it may shrink while we read).
Result<std::string> ReadRange(const std::string& path, int64_t offset, int64_t max) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (errno == ENOENT) return Status::NotFound("console log missing: " + path);
    return Status::IOError("open console log: " + std::string(std::strerror(errno)));
  }
  std::string out;
  if (offset > 0 && std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0) {
    std::fclose(f);
    return out;
  }
  out.resize(static_cast<size_t>(max));
  size_t got = std::fread(out.data(), 1, out.size(), f);
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return Status::IOError("read console log");
  out.resize(got);
  return out;
}

}  // namespace

Result<int64_t> ConsoleLogSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Status::NotFound("console log missing: " + path);
    return Status::IOError("stat console log: " + std::string(std::strerror(errno)));
  }
  return static_cast<int64_t>(st.st_size);
}

Result<ConsoleLogText> ReadConsoleLogTail(const std::string& path, std::string_view nonce) {
  Result<int64_t> size = ConsoleLogSize(path);
  if (!size.ok()) return size.status();
  int64_t start = *size > kConsoleLogTail ? *size - kConsoleLogTail : 0;
  Result<std::string> text = ReadRange(path, start, kConsoleLogTail);
  if (!text.ok()) return text.status();
  ConsoleLogText log;
  log.text = std::move(*text);
  if (!nonce.empty()) {
    std::string mark = "+echo " + std::string(nonce);
    size_t at = log.text.rfind(mark);
    if (at != std::string::npos) {
      log.text.erase(0, at);
      log.marked = true;
    }
  }
  return log;
}

Result<std::string> ReadConsoleLogFrom(const std::string& path, int64_t offset, int64_t max_bytes) {
  Result<int64_t> size = ConsoleLogSize(path);
  if (!size.ok()) return size.status();
  if (offset < 0 || offset > *size) offset = 0;
  return ReadRange(path, offset, max_bytes);
}

}  // namespace korvane::host
