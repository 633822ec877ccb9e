/*
 * Renders a Status as log text and wraps a failed one in more context; both methods return early
 * on ok, because an ok Status has no state to read.
 */
#include "platform/status.h"

namespace korvane {

namespace {
const char* CodeName(Status::Code code) {
  switch (code) {
    case Status::Code::kOk: return "ok";
    case Status::Code::kNotFound: return "not found";
    case Status::Code::kInvalidArgument: return "invalid argument";
    case Status::Code::kCorruption: return "corruption";
    case Status::Code::kUnavailable: return "unavailable";
    case Status::Code::kCancelled: return "cancelled";
    case Status::Code::kDeadlineExceeded: return "deadline exceeded";
    case Status::Code::kIOError: return "io error";
    case Status::Code::kRemote: return "remote error";
    case Status::Code::kRefused: return "refused";
    case Status::Code::kInternal: return "internal";
  }
  return "unknown";
}
}  // namespace

std::string Status::ToString() const {
  if (ok()) return "ok";
  std::string out = CodeName(code());
  // Zero and empty remote parts are left out together with their space: 404, "NoSuchUpload" and
  // message "gone" give "remote error 404 NoSuchUpload: gone".
  if (state_->remote_status != 0) {
    out += ' ';
    out += std::to_string(state_->remote_status);
  }
  if (!state_->remote_code.empty()) {
    out += ' ';
    out += state_->remote_code;
  }
  out += ": ";
  out += state_->message;
  return out;
}

Status Status::WithContext(std::string_view context) const {
  if (ok()) return *this;
  Status s(code(), std::string(context) + ": " + state_->message);
  // The constructor takes only code and message, so the remote fields are carried over here, into
  // a state separate from the original's.
  s.state_->remote_status = state_->remote_status;
  s.state_->remote_code = state_->remote_code;
  return s;
}

}  // namespace korvane
