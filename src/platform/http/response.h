// ResponseWriter: how a handler answers one request.
//
// Headers are collected until the status line goes out: at WriteHeader's
// first Flush, when more than a buffer's worth of body (64 KiB) has been
// written, or when the handler returns. Framing follows what is known then:
//   - a Content-Length the handler set is sent as given (a body that falls
//     short of it ends the connection after the response);
//   - a response that is complete when the handler returns gets a
//     Content-Length of what was written;
//   - otherwise HTTP/1.1 uses chunked encoding and HTTP/1.0 a body ended by
//     closing the connection.
// So a streamed response (many Writes, each followed by Flush) reaches the
// client piece by piece. Responses to HEAD, 1xx, 204 and 304 carry no body;
// Writes to them are counted but not sent. A handler that writes nothing
// gets an empty 200.
//
// Nothing here waits for the client: bytes go to the connection's queue and
// are written by the server's I/O threads, also after the handler returned.
// Only a handler that keeps writing while more than a megabyte of its output
// is still queued waits for the slow client (a live stream); a long body
// that exists up front is handed over whole (WriteAll) or as a BodyStream
// the connection reads as the client takes it (Stream), and never waits.
//
// Once the client is gone (or the request's Context is cancelled) nothing
// more is sent and Write/Flush return false; a handler should then stop.
//
// Used by the one handler call it is passed to; not safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/headers.h"
#include "platform/result.h"

namespace korvane::http {

// Bytes [offset, offset + length) of an open file.
struct FileSpan {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// The rest of a response body, read by the connection as the client takes
// it (on an I/O thread, so reads must not wait on the network).
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Reads up to `n` (> 0) bytes into `buf`; returns the count, 0 at the end,
  // or an error (the connection then closes).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // A stream whose bytes are already in memory may offer them all here, in
  // order, held by the stream for as long as it lives: the connection then
  // writes them as they are, gathered into few system calls, and never
  // calls Read. The default (nullptr) has the connection Read.
  virtual const std::vector<std::string_view>* Pieces() const { return nullptr; }
  // A stream whose bytes are all of a file may offer the file here, held
  // open by the stream for as long as it lives: the connection then sends
  // it with sendfile(2), with no copy through the process, and never calls
  // Read. Asked before Pieces.
  virtual const FileSpan* File() const { return nullptr; }
};

// Where a response's bytes go: the connection in the server.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Queues `bytes` for sending. Returns false when the client is gone.
  virtual bool Send(std::string bytes) = 0;
  // True once the client is gone or the request was cancelled.
  virtual bool Gone() const = 0;
  // True when the connection may serve another request after this one.
  virtual bool KeepAlive() const = 0;
  // Bounds how long one Send may wait for a slow client (0: no bound); a
  // Send that waits longer fails as if the client had gone.
  virtual void SetSendTimeout(std::chrono::milliseconds) {}
};

class ResponseWriter {
 public:
  // `sink` must outlive the writer. `head_request` drops the body;
  // `version` is the request's (10 or 11).
  ResponseWriter(ResponseSink& sink, bool head_request, int version);

  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Response headers; changes after the status line went out are ignored.
  Headers& headers() { return headers_; }
  void SetHeader(std::string_view name, std::string_view value) { headers_.Set(name, value); }
  void AddHeader(std::string_view name, std::string_view value) { headers_.Add(name, value); }
  std::string_view GetHeader(std::string_view name) const { return headers_.Get(name); }
  void DelHeader(std::string_view name) { headers_.Del(name); }

  // Fixes the status (100..999). Only the first call counts; later calls are
  // ignored. Nothing is sent yet.
  void WriteHeader(int status);
  // Appends body bytes (WriteHeader(200) first when no status was set).
  // Returns false when the client is gone or a declared Content-Length would
  // be exceeded; the bytes are then dropped.
  bool Write(std::string_view bytes);
  // Writes a whole body at once, taking it over. When nothing was written
  // yet and the declared Content-Length equals its size, a large body goes to
  // the connection as it is, without being copied into the response buffer;
  // otherwise it is the same as Write.
  bool WriteAll(std::string body);
  // Sends the status line, headers and everything written so far.
  bool Flush();
  // Hands over the rest of the body, `length` bytes of `stream`, which the
  // connection sends after the handler returned. Preconditions: the handler
  // declared a Content-Length equal to the bytes written so far plus
  // `length`. Nothing may be written after it. Returns false when the client
  // is gone or the length disagrees with the declared one.
  bool Stream(std::unique_ptr<BodyStream> stream, uint64_t length);

  // Bounds each later write's wait for a slow client (a live stream); a write
  // that waits longer fails and the connection ends.
  void SetSendTimeout(std::chrono::milliseconds limit) { sink_.SetSendTimeout(limit); }
  // True once the client is gone (or a write failed).
  bool ClientGone() const { return failed_ || sink_.Gone(); }

  // True once a status was set; the response can no longer be replaced.
  bool Written() const { return status_ != 0; }
  // The status set so far, 0 when none.
  int Status() const { return status_; }
  // Body bytes accepted so far.
  uint64_t BytesWritten() const { return body_bytes_; }
  // True once the status line has been handed to the connection.
  bool HeadSent() const { return head_sent_; }

  // Ends the response: writes an empty 200 when nothing was written, sends
  // what is buffered and the final chunk. Returns the bytes still to send
  // (the server sends them without blocking the handler thread) and whether
  // the connection may be kept open. Called once, by the server.
  struct Tail {
    std::string bytes;
    std::unique_ptr<BodyStream> stream;  // sent after `bytes`, when handed over
    bool keep_alive = false;
  };
  Tail Finish();

 private:
  bool BodyAllowed() const;
  std::string HeadText(bool final);
  bool SendNow(bool final);

  ResponseSink& sink_;
  const bool head_request_;
  const int version_;
  Headers headers_;
  int status_ = 0;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool close_ = false;               // the connection ends after this response
  int64_t declared_length_ = -1;     // Content-Length the handler set, -1 if none
  uint64_t body_bytes_ = 0;
  std::string pending_;              // body bytes not yet sent
  bool failed_ = false;              // the client is gone
  std::unique_ptr<BodyStream> stream_;  // the rest of the body, once handed over
};

}  // namespace korvane::http
