// Byte streams moved to and from an object store.
//
// A Reader hands out bytes in order until it reports the end; the client pulls
// an upload from one and returns a download as one (ObjectBody), so an object
// of any size passes through a fixed amount of memory. A Reader is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace korvane::objstore {

class Reader {
 public:
  virtual ~Reader() = default;
  // Copies up to `n` (> 0) bytes into `buf`. Returns how many were copied; 0
  // only at the end of the stream. An error ends the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads from a borrowed view; the viewed bytes must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  explicit StringReader(const char* literal) : data_(literal) {}
  // The reader only views its data: a temporary string would be gone before the upload reads it.
  explicit StringReader(std::string&&) = delete;
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads a local file from its current start to its end.
class FileReader : public Reader {
 public:
  // IOError when the file cannot be opened.
  static Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  explicit FileReader(int fd) : fd_(fd) {}
  int fd_;
};

// The body of a GET, streamed from the store while the caller reads. Close it
// (destroy it) early to abandon the rest of the transfer. Read fails with the
// context's error when the context given to GetObject is done, and with
// Unavailable when the connection breaks before the announced length.
class ObjectBody : public Reader {
 public:
  virtual int64_t content_length() const = 0;  // -1 when the store did not say
  virtual const std::string& etag() const = 0;
  virtual const std::string& content_type() const = 0;
};

// Reads `r` to its end into a string; for small objects and tests only.
Result<std::string> ReadAll(Reader& r);

}  // namespace korvane::objstore
