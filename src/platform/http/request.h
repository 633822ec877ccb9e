// Request: what a handler sees of one HTTP request.
//
// The head (method, target, headers, peer) and the whole body have arrived
// before the handler runs: body reads never wait on the network. A long body
// is kept in a temporary file rather than in memory. The request's Context is
// cancelled when the client goes away while the handler runs (and when the
// server's shutdown deadline passes), so blocking work should poll it.
//
// A Request belongs to the one handler call it is passed to; it is not safe
// to use from several threads at once, and it must not outlive the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/http/headers.h"
#include "platform/result.h"

namespace korvane::http {

// Where a request body comes from: the connection in the server, a string in
// tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to `n` (> 0) bytes into `buf`. Returns the count read, 0 once the
  // body has ended, or an error when the connection failed or timed out.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body source over bytes in memory.
std::unique_ptr<BodySource> BodyFromString(std::string bytes);

// Everything a request is made from.
struct RequestInit {
  std::string method;  // as sent, for example "GET"
  std::string target;  // origin form, for example "/a%20b?x=1"
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
  std::string remote_address;  // "127.0.0.1" or "::1" (no brackets)
  uint16_t remote_port = 0;
  std::unique_ptr<BodySource> body;  // null means an empty body
  ContextPtr context;                // null means a fresh background context
};

class Request {
 public:
  // Fails with InvalidArgument when the target is not origin form ("/...")
  // or its path holds a malformed percent escape. A "%00" is well formed: the
  // decoded path then holds a NUL, which the handler answers as it answers any
  // other path it has nothing for (a path used as a file name must refuse it).
  static Result<Request> Make(RequestInit init);

  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  const std::string& method() const { return method_; }
  // The raw request target: path and query as sent.
  const std::string& target() const { return target_; }
  // The target's path, percent-decoded ("/a%20b" gives "/a b").
  const std::string& path() const { return path_; }
  // The target's path as sent, still encoded.
  const std::string& raw_path() const { return raw_path_; }
  // The query after "?", as sent (empty when none).
  const std::string& raw_query() const { return raw_query_; }
  int version() const { return version_; }

  // The first value of query parameter `key` ("+" and escapes decoded), or
  // empty when absent. HasQuery tells an empty value from a missing one.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::vector<std::string> QueryValues(std::string_view key) const;

  const Headers& headers() const { return headers_; }
  // The first line of header `name` (case-insensitive), empty when absent.
  std::string_view Header(std::string_view name) const { return headers_.Get(name); }
  // Every line of header `name`, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const { return headers_.Values(name); }
  // The value of the first cookie called `name` over all Cookie lines, or
  // nullopt when there is none. Quotes around the value are removed.
  std::optional<std::string> Cookie(std::string_view name) const;

  const std::string& remote_address() const { return remote_address_; }
  uint16_t remote_port() const { return remote_port_; }

  // The declared body length, or nullopt when unknown (chunked) .
  std::optional<uint64_t> content_length() const { return content_length_; }

  // Reads up to `n` bytes of the body into `buf`. Returns the count read (0
  // once the body has ended), or InvalidArgument "request body too large"
  // when the body runs past the limit set with LimitBody or the server's, or
  // Unavailable when the server had no room to take the body in (busy: the
  // same request may succeed later).
  Result<size_t> ReadBody(char* buf, size_t n);
  // Reads the rest of the body, at most `limit` bytes (InvalidArgument
  // "request body too large" beyond).
  Result<std::string> ReadAll(uint64_t limit);
  // Caps the body at `max_bytes` from now on (counted from the start).
  void LimitBody(uint64_t max_bytes) { body_limit_ = max_bytes; }
  // True once ReadBody has returned 0.
  bool body_done() const { return body_done_; }

  // Cancelled when the client goes away or the server stops; never null.
  const ContextPtr& context() const { return context_; }
  // Replaces the context with a child of it, for example one that also ends
  // at a deadline for the handler's work.
  void set_context(ContextPtr ctx) { context_ = std::move(ctx); }

  // Named path segments, filled by the router ("{id}" -> "42").
  void SetParam(std::string name, std::string value) { params_[std::move(name)] = std::move(value); }
  // The value of segment `name`, or empty when the route has none.
  std::string_view Param(std::string_view name) const;

 private:
  Request() = default;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  int version_ = 11;
  Headers headers_;
  std::string remote_address_;
  uint16_t remote_port_ = 0;
  std::optional<uint64_t> content_length_;
  std::unique_ptr<BodySource> body_;
  uint64_t body_read_ = 0;
  uint64_t body_limit_ = UINT64_MAX;
  bool body_done_ = false;
  ContextPtr context_;
  std::vector<std::pair<std::string, std::string>> query_;  // decoded, in order
  std::map<std::string, std::string, std::less<>> params_;
};

}  // namespace korvane::http
