// Serving stored bytes (files and in-memory documents) with the caching and
// range rules browsers and download managers rely on.
//
// ServeContent answers GET and HEAD (other methods are served like GET; the
// caller routes methods) with:
//   - Last-Modified from `modtime` and Accept-Ranges: bytes;
//   - preconditions in the standard order: If-Match / If-Unmodified-Since
//     (412), If-None-Match against the ETag header the caller set, else
//     If-Modified-Since (304 for GET and HEAD);
//   - Range, honoured only when If-Range (an ETag or the exact Last-Modified
//     date) still matches: one range gives 206 with Content-Range; a range
//     that starts past the end gives 416 with "Content-Range: bytes */size".
//     A request for several ranges is answered with the whole content (200):
//     no client of ours asks for more than one, and a plain body is always a
//     correct answer to a multi-range request.
// The content type is the one given, else guessed from the name's extension,
// else application/octet-stream.
//
// Functions here are safe to call concurrently on different requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"

namespace korvane::http {

// A seekable read-only source of bytes of known size.
class Content {
 public:
  virtual ~Content() = default;
  virtual uint64_t size() const = 0;
  // Reads up to `n` bytes at `offset` into `buf`; returns the count (0 at the
  // end) or IOError.
  virtual Result<size_t> ReadAt(uint64_t offset, char* buf, size_t n) const = 0;
};

// An open regular file; the descriptor closes with the object. Fails with
// NotFound when missing, IOError otherwise.
Result<std::unique_ptr<Content>> OpenFileContent(const std::string& path);
// Bytes held in memory.
std::unique_ptr<Content> BytesContent(std::string bytes);

// Serves `content` as described above. `name` only feeds the type guess.
// `modtime`, when given, is sent as Last-Modified and checked by the date
// preconditions. The body is handed to the connection, which reads it as the
// client takes it after the handler returned: a slow download holds no
// handler thread.
void ServeContent(Request& req, ResponseWriter& w, std::string_view name, std::string_view content_type,
                  std::optional<std::chrono::system_clock::time_point> modtime,
                  std::shared_ptr<const Content> content);
// The same for content the caller keeps: its bytes are copied into the
// response (meant for small documents).
void ServeContent(Request& req, ResponseWriter& w, std::string_view name, std::string_view content_type,
                  std::optional<std::chrono::system_clock::time_point> modtime, const Content& content);

// The content type for a file name's extension (case-insensitive), or an
// empty string when the extension is not in the table.
std::string_view ContentTypeByExtension(std::string_view name);

// Formats a time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string FormatHttpDate(std::chrono::system_clock::time_point t);
// Parses the HTTP date forms (IMF-fixdate, RFC 850, asctime); nullopt when
// the text is none of them.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

}  // namespace korvane::http
