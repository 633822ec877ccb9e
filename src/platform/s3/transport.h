// HTTP exchanges with the store over libcurl, with connection reuse.
//
// A Transport keeps a small pool of idle curl sessions (an easy handle and the
// multi handle that owns its connection cache), so calls made one after another
// reuse their connections while concurrent calls each get a session of their
// own. Every exchange is driven by the calling thread through the multi
// interface, which lets a download pause while the caller is slow (bounded
// memory) and lets the caller's context stop a transfer within ~100 ms.
// Transport is safe for concurrent use; an HttpStream belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/result.h"
#include "platform/s3/io.h"

namespace korvane::s3 {

struct HttpRequest {
  std::string method;                // GET, HEAD, PUT, POST or DELETE
  std::string url;                   // complete, already encoded
  std::vector<std::string> headers;  // "Name: value" lines sent as given
  Reader* body = nullptr;            // borrowed for the exchange; nullptr when body_length is 0
  uint64_t body_length = 0;          // sent as Content-Length for PUT and POST
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // The header's value, or empty text.
  std::string Header(const std::string& lower_name) const;
};

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves less than one byte a second for this long fails.
  std::chrono::seconds stall_timeout{120};
  // Idle sessions kept for reuse; more concurrent calls work but their
  // connections are closed afterwards.
  size_t max_idle_sessions = 16;
};

class SessionPool;

// One exchange whose answer body is read as it arrives.
class HttpStream : public Reader {
 public:
  ~HttpStream() override;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Status line and headers (body empty); valid from the start.
  const HttpResponse& head() const { return head_; }
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  friend class Transport;
  friend class SessionPool;
  struct Session;
  HttpStream(std::shared_ptr<SessionPool> pool, ContextPtr ctx);
  Status Begin(const HttpRequest& req);
  Status WaitForHeaders();
  Status Pump();
  void Poll();
  Status TransferError() const;
  void Resume();

  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* buf, size_t size, size_t n, void* self);
  static int OnProgress(void* self, int64_t, int64_t, int64_t, int64_t);

  std::shared_ptr<SessionPool> pool_;
  std::unique_ptr<Session> session_;
  ContextPtr ctx_;
  std::string what_;  // "METHOD url" for messages
  HttpResponse head_;
  bool added_ = false;
  bool headers_done_ = false;
  bool finished_ = false;
  bool paused_ = false;
  int result_ = 0;  // CURLcode of the finished transfer
  std::string buffer_;
  size_t buffer_pos_ = 0;
  Reader* upload_ = nullptr;
  uint64_t upload_left_ = 0;
  Status upload_status_;
  void* header_list_ = nullptr;  // curl_slist*
  char error_[256] = {};
};

class Transport {
 public:
  explicit Transport(TransportOptions options = {});
  ~Transport();

  // Sends `req` and returns once the answer's status and headers are in. Fails
  // with the context's error, or Unavailable when the store cannot be reached.
  // The stream may outlive the Transport.
  Result<std::unique_ptr<HttpStream>> Open(const ContextPtr& ctx, const HttpRequest& req);

  // Sends `req` and reads the whole answer (at most 64 MiB; store answers to
  // calls other than GET of an object are small).
  Result<HttpResponse> Do(const ContextPtr& ctx, const HttpRequest& req);

 private:
  std::shared_ptr<SessionPool> pool_;
};

}  // namespace korvane::s3
