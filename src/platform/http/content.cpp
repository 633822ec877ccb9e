#include "platform/http/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/http/range.h"

namespace korvane::http {

namespace {

using SysClock = std::chrono::system_clock;

class FileContent : public Content {
 public:
  FileContent(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileContent() override { ::close(fd_); }
  uint64_t size() const override { return size_; }
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) const override {
    for (;;) {
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Status::IOError(std::string("read: ") + std::strerror(errno));
    }
  }

 private:
  const int fd_;
  const uint64_t size_;
};

class MemoryContent : public Content {
 public:
  explicit MemoryContent(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) const override {
    if (offset >= bytes_.size()) return size_t{0};
    size_t count = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, count);
    return count;
  }

 private:
  const std::string bytes_;
};

struct TypeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr TypeEntry kTypes[] = {
    {"avif", "image/avif"},      {"css", "text/css; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"}, {"gif", "image/gif"},
    {"glb", "model/gltf-binary"}, {"gltf", "model/gltf+json"},
    {"gz", "application/gzip"},  {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"}, {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},      {"jpg", "image/jpeg"},
    {"js", "text/javascript; charset=utf-8"}, {"json", "application/json"},
    {"map", "application/json"}, {"mjs", "text/javascript; charset=utf-8"},
    {"mp3", "audio/mpeg"},       {"mp4", "video/mp4"},
    {"pdf", "application/pdf"},  {"png", "image/png"},
    {"svg", "image/svg+xml"},    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"}, {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"}, {"webp", "image/webp"},
    {"woff", "font/woff"},       {"woff2", "font/woff2"},
    {"xml", "text/xml; charset=utf-8"}, {"zip", "application/zip"},
};

int64_t Seconds(SysClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The entity tags of an If-Match / If-None-Match value ("*" included as is).
std::vector<std::string_view> EntityTags(std::string_view list) {
  std::vector<std::string_view> tags;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == ',')) ++i;
    if (i >= list.size()) break;
    size_t start = i;
    if (list[i] == '*') {
      tags.push_back(list.substr(i, 1));
      ++i;
      continue;
    }
    if (list.compare(i, 2, "W/") == 0) i += 2;
    if (i >= list.size() || list[i] != '"') break;  // malformed: stop
    size_t close = list.find('"', i + 1);
    if (close == std::string_view::npos) break;
    tags.push_back(list.substr(start, close + 1 - start));
    i = close + 1;
  }
  return tags;
}

bool IsWeak(std::string_view tag) { return tag.size() >= 2 && tag.substr(0, 2) == "W/"; }
std::string_view Opaque(std::string_view tag) { return IsWeak(tag) ? tag.substr(2) : tag; }

// If-Match and If-Range compare strongly; If-None-Match weakly.
bool MatchesAny(std::string_view header, std::string_view etag, bool strong) {
  for (std::string_view tag : EntityTags(header)) {
    if (tag == "*") return true;
    if (etag.empty()) continue;
    if (strong && (IsWeak(tag) || IsWeak(etag))) continue;
    if (Opaque(tag) == Opaque(etag)) return true;
  }
  return false;
}

enum class Precondition { kProceed, kNotModified, kFailed };

Precondition CheckPreconditions(const Request& req, std::string_view etag,
                                std::optional<SysClock::time_point> modtime) {
  std::string_view if_match = req.Header("If-Match");
  if (!if_match.empty()) {
    if (!MatchesAny(if_match, etag, true)) return Precondition::kFailed;
  } else if (auto ius = ParseHttpDate(req.Header("If-Unmodified-Since")); ius && modtime) {
    if (Seconds(*modtime) > Seconds(*ius)) return Precondition::kFailed;
  }
  bool get_or_head = req.method() == "GET" || req.method() == "HEAD";
  std::string_view if_none = req.Header("If-None-Match");
  if (!if_none.empty()) {
    if (MatchesAny(if_none, etag, false)) return get_or_head ? Precondition::kNotModified : Precondition::kFailed;
  } else if (auto ims = ParseHttpDate(req.Header("If-Modified-Since")); ims && modtime && get_or_head) {
    if (Seconds(*modtime) <= Seconds(*ims)) return Precondition::kNotModified;
  }
  return Precondition::kProceed;
}

// A Range header counts only while If-Range (when sent) still matches.
bool RangeApplies(const Request& req, std::string_view etag, std::optional<SysClock::time_point> modtime) {
  std::string_view if_range = req.Header("If-Range");
  if (if_range.empty()) return true;
  if (if_range.front() == '"' || IsWeak(if_range)) return MatchesAny(if_range, etag, true);
  auto date = ParseHttpDate(if_range);
  return date && modtime && Seconds(*date) == Seconds(*modtime);
}

void WriteBody(Request& req, ResponseWriter& w, const Content& content, uint64_t offset, uint64_t length) {
  std::vector<char> buf(64 * 1024);
  while (length > 0 && !req.context()->Done()) {
    auto got = content.ReadAt(offset, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), length)));
    if (!got.ok() || *got == 0) return;  // the declared length falls short: the connection closes
    if (!w.Write(std::string_view(buf.data(), *got))) return;
    offset += *got;
    length -= *got;
  }
}

// A range of shared content, read by the connection as the client takes it.
class ContentStream : public BodyStream {
 public:
  ContentStream(std::shared_ptr<const Content> content, uint64_t offset, uint64_t length)
      : content_(std::move(content)), offset_(offset), left_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    auto got = content_->ReadAt(offset_, buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (!got.ok()) return got.status();
    if (*got == 0) return Status::IOError("content ended early");
    offset_ += *got;
    left_ -= *got;
    return got;
  }

 private:
  std::shared_ptr<const Content> content_;
  uint64_t offset_;
  uint64_t left_;
};

// The part to send of a content about to be served.
struct Span {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Answers the preconditions and ranges and sets every header; returns the
// span to send, or nothing when the answer is already complete (412, 304,
// 416, HEAD).
std::optional<Span> ServeHead(Request& req, ResponseWriter& w, std::string_view name, std::string_view content_type,
                              std::optional<SysClock::time_point> modtime, uint64_t size);

}  // namespace

Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status::NotFound(path);
    return Status::IOError("open " + path + ": " + std::strerror(errno));
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::NotFound(path + " is not a regular file");
  }
  return std::unique_ptr<Content>(new FileContent(fd, static_cast<uint64_t>(st.st_size)));
}

std::unique_ptr<Content> BytesContent(std::string bytes) { return std::make_unique<MemoryContent>(std::move(bytes)); }

std::string_view ContentTypeByExtension(std::string_view name) {
  size_t slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view ext = name.substr(dot + 1);
  for (const auto& e : kTypes) {
    if (EqualsIgnoreCase(e.ext, ext)) return e.type;
  }
  return {};
}

std::string FormatHttpDate(SysClock::time_point t) {
  std::time_t secs = static_cast<std::time_t>(Seconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::optional<SysClock::time_point> ParseHttpDate(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return SysClock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

namespace {
std::optional<Span> ServeHead(Request& req, ResponseWriter& w, std::string_view name, std::string_view content_type,
                              std::optional<SysClock::time_point> modtime, uint64_t size) {
  if (modtime && Seconds(*modtime) > 0 && w.GetHeader("Last-Modified").empty()) {
    w.SetHeader("Last-Modified", FormatHttpDate(*modtime));
  }
  std::string etag(w.GetHeader("ETag"));
  switch (CheckPreconditions(req, etag, modtime)) {
    case Precondition::kFailed:
      w.WriteHeader(412);
      return std::nullopt;
    case Precondition::kNotModified:
      w.DelHeader("Content-Type");
      w.DelHeader("Content-Length");
      w.DelHeader("Content-Encoding");
      if (!etag.empty()) w.DelHeader("Last-Modified");
      w.WriteHeader(304);
      return std::nullopt;
    case Precondition::kProceed:
      break;
  }
  if (w.GetHeader("Content-Type").empty()) {
    std::string_view type = content_type.empty() ? ContentTypeByExtension(name) : content_type;
    w.SetHeader("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  w.SetHeader("Accept-Ranges", "bytes");

  uint64_t offset = 0;
  uint64_t length = size;
  int status = 200;
  std::string_view range = req.Header("Range");
  if (!range.empty() && RangeApplies(req, etag, modtime)) {
    auto ranges = ParseRanges(range, size);
    if (!ranges.ok()) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(416);
      w.Write(ranges.status().message() + "\n");
      return std::nullopt;
    }
    if (ranges->size() == 1) {  // several ranges: the whole body, see the header
      const ByteRange& r = ranges->front();
      offset = r.start;
      length = r.length;
      status = 206;
      w.SetHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                       "/" + std::to_string(size));
    }
  }
  w.SetHeader("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (req.method() == "HEAD") return std::nullopt;
  return Span{offset, length};
}
}  // namespace

void ServeContent(Request& req, ResponseWriter& w, std::string_view name, std::string_view content_type,
                  std::optional<SysClock::time_point> modtime, std::shared_ptr<const Content> content) {
  auto span = ServeHead(req, w, name, content_type, modtime, content->size());
  if (!span) return;
  w.Stream(std::make_unique<ContentStream>(std::move(content), span->offset, span->length), span->length);
}

void ServeContent(Request& req, ResponseWriter& w, std::string_view name, std::string_view content_type,
                  std::optional<SysClock::time_point> modtime, const Content& content) {
  auto span = ServeHead(req, w, name, content_type, modtime, content.size());
  if (span) WriteBody(req, w, content, span->offset, span->length);
}

}  // namespace korvane::http
