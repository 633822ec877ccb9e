// Internal to the folder store: the object file header, MD5 for ETags and
// a guard for temporary files.
#pragma once

#include <string>
#include <string_view>

#include "platform/objstore/folder_fs.h"
#include "platform/result.h"

namespace korvane::objstore::internal {

inline constexpr const char* kTmpDir = ".korvane/tmp";
inline constexpr const char* kUploadsDir = ".korvane/uploads";
inline constexpr const char* kTmpPrefix = "tmp-";
// Object and part files begin with this line, then "type <content type>",
// "etag <etag>" and an empty line.
inline constexpr std::string_view kMagic = "korvane-object 1\n";
inline constexpr size_t kMaxHeader = 2048;

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Add(const char* data, size_t n);
  std::string Digest();  // 16 raw bytes; once

 private:
  void* ctx_;
};

std::string Header(const std::string& content_type, const std::string& etag);

struct ParsedHeader {
  std::string content_type;
  std::string etag;
  int64_t data_offset = 0;
};
Result<ParsedHeader> ReadHeader(const fs::File& f);

// 400 "InvalidArgument" for a key the folder cannot hold.
Status BadKey(const std::string& key);

// Removes a temporary file on every way out unless kept.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) (void)fs::RemoveFile(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace korvane::objstore::internal
