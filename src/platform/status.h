// Status: the error value passed between modules.
//
// A Status is either ok (cheap: no allocation) or carries a code and a message
// meant for logs. Store and HTTP peers attach the remote HTTP status and error
// code (for example 404 and "NoSuchUpload") so callers can tell failures apart.
// Immutable after construction; safe to copy and to share between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace korvane {

class Status {
 public:
  enum class Code {
    kOk = 0,
    kNotFound,         // a single-row lookup found nothing
    kInvalidArgument,  // the caller's input is malformed
    kCorruption,       // stored or received data is damaged
    kUnavailable,      // a peer (database, store, process) did not answer
    kCancelled,        // the caller's context was cancelled
    kDeadlineExceeded, // the caller's deadline passed
    kIOError,          // local file or socket failure
    kRemote,           // a peer answered with an error (see remote_status/remote_code)
    kRefused,          // an expected refusal: an HTTP status and a message shown to users
    kInternal,         // anything else
  };

  Status() = default;

  static Status OK() { return Status(); }
  static Status NotFound(std::string_view msg) { return Status(Code::kNotFound, msg); }
  static Status InvalidArgument(std::string_view msg) { return Status(Code::kInvalidArgument, msg); }
  static Status Corruption(std::string_view msg) { return Status(Code::kCorruption, msg); }
  static Status Unavailable(std::string_view msg) { return Status(Code::kUnavailable, msg); }
  // A peer that did not answer, with a code of its own for why (for example
  // PostgreSQL's SQLSTATE "08006" for a lost connection), kept as remote_code.
  static Status Unavailable(std::string_view msg, std::string_view code) {
    Status s(Code::kUnavailable, msg);
    s.state_->remote_code = std::string(code);
    return s;
  }
  static Status Cancelled(std::string_view msg = "cancelled") { return Status(Code::kCancelled, msg); }
  static Status DeadlineExceeded(std::string_view msg = "deadline exceeded") {
    return Status(Code::kDeadlineExceeded, msg);
  }
  static Status IOError(std::string_view msg) { return Status(Code::kIOError, msg); }
  static Status Internal(std::string_view msg) { return Status(Code::kInternal, msg); }
  // A peer's refusal: `http_status` is its HTTP status (0 when none), `remote_code`
  // its machine-readable error code (may be empty).
  static Status Remote(int http_status, std::string_view remote_code, std::string_view msg) {
    Status s(Code::kRemote, msg);
    s.state_->remote_status = http_status;
    s.state_->remote_code = std::string(remote_code);
    return s;
  }

  // An expected refusal of a request: `http_status` and a message meant for the
  // user (the message is shown as is; it never carries internal detail).
  static Status Refused(int http_status, std::string_view user_message) {
    Status s(Code::kRefused, user_message);
    s.state_->remote_status = http_status;
    return s;
  }

  bool ok() const { return state_ == nullptr; }
  Code code() const { return state_ ? state_->code : Code::kOk; }
  bool IsNotFound() const { return code() == Code::kNotFound; }
  bool IsCancelled() const { return code() == Code::kCancelled; }
  bool IsDeadlineExceeded() const { return code() == Code::kDeadlineExceeded; }
  bool IsRemote() const { return code() == Code::kRemote; }
  bool IsRefused() const { return code() == Code::kRefused; }
  bool IsUnavailable() const { return code() == Code::kUnavailable; }
  // The HTTP status of a refusal or of a peer's answer (0 when none).
  int http_status() const { return remote_status(); }

  // Empty text when ok.
  const std::string& message() const {
    static const std::string kEmpty;
    return state_ ? state_->message : kEmpty;
  }
  int remote_status() const { return state_ ? state_->remote_status : 0; }
  const std::string& remote_code() const {
    static const std::string kEmpty;
    return state_ ? state_->remote_code : kEmpty;
  }

  // "code: message" for logs.
  std::string ToString() const;

  // A copy whose message is prefixed with `context` and ": ".
  Status WithContext(std::string_view context) const;

 private:
  struct State {
    Code code;
    std::string message;
    int remote_status = 0;
    std::string remote_code;
  };
  Status(Code code, std::string_view msg) : state_(std::make_shared<State>(State{code, std::string(msg), 0, std::string()})) {}

  std::shared_ptr<State> state_;
};

}  // namespace korvane
