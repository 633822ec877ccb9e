// A streaming reader of multipart/form-data request bodies (RFC 7578).
//
// Parts are read one after the other straight from the request body: nothing
// but the current part head and a small look-ahead is held in memory, so a
// 64 MiB video part can be copied to a file as it is read. Used by one thread
// at a time; borrows the request, which must outlive the reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/result.h"

namespace korvane::app {

// The head of one part, from its Content-Disposition and Content-Type lines.
struct FormPartHead {
  bool form_data = false;    // the disposition type is form-data
  std::string name;          // the name parameter ("" when absent)
  std::string file_name;     // the filename parameter ("" when absent)
  std::string content_type;  // as sent ("" when absent)
};

class MultipartReader {
 public:
  // A reader over `req`'s body when its Content-Type is multipart/form-data
  // with a boundary; InvalidArgument otherwise.
  static Result<MultipartReader> Open(http::Request& req);

  // Moves to the next part, skipping whatever is left of the current one (or
  // the preamble). Returns its head, or nullopt after the closing delimiter.
  // Corruption when the body ends early or a part head is malformed; the
  // body's own errors ("request body too large", a broken connection) as they
  // come.
  Result<std::optional<FormPartHead>> Next();

  // Reads up to `n` (> 0) bytes of the current part's content into `buf`.
  // Returns the count, 0 at the part's end; errors as Next.
  Result<size_t> Read(char* buf, size_t n);

 private:
  MultipartReader(http::Request& req, std::string boundary);
  // Reads more of the body into buf_; false at its end.
  Result<bool> Fill();
  // Reads the part head after a delimiter line.
  Result<FormPartHead> ReadHead();

  http::Request* req_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;        // unread bytes; starts with a CRLF so the first delimiter needs no special case
  bool in_part_ = false;   // positioned inside a part's (or the preamble's) content
  bool part_done_ = false; // the current part's content has ended at a delimiter
  bool closed_ = false;    // the closing delimiter was read
};

}  // namespace korvane::app
