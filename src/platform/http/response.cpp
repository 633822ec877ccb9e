#include "platform/http/response.h"

#include <charconv>
#include <chrono>
#include <ctime>

namespace korvane::http {

namespace {

// Past this much buffered body the head goes out and the body streams.
constexpr size_t kBufferLimit = 64 * 1024;

std::string_view Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

// The Date header changes once a second; formatting it per response would be
// a measurable share of a small answer.
std::string_view CurrentDate() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

// Header text must not break the framing: CR and LF become spaces.
void AppendClean(std::string& out, std::string_view s) {
  for (char c : s) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

int64_t ParseLength(std::string_view s) {
  int64_t v = -1;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return -1;
  return v;
}

void AppendChunk(std::string& out, std::string_view data) {
  if (data.empty()) return;
  char size[20];
  auto [end, ec] = std::to_chars(size, size + sizeof size, data.size(), 16);
  (void)ec;
  out.append(size, end);
  out.append("\r\n");
  out.append(data);
  out.append("\r\n");
}

}  // namespace

ResponseWriter::ResponseWriter(ResponseSink& sink, bool head_request, int version)
    : sink_(sink), head_request_(head_request), version_(version) {}

bool ResponseWriter::BodyAllowed() const {
  return !head_request_ && status_ >= 200 && status_ != 204 && status_ != 304;
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = (status >= 100 && status <= 999) ? status : 500;
}

bool ResponseWriter::Write(std::string_view bytes) {
  if (status_ == 0) WriteHeader(200);
  if (failed_ || stream_ || sink_.Gone()) {
    failed_ = true;
    return false;
  }
  if (!head_sent_) declared_length_ = ParseLength(headers_.Get("Content-Length"));
  if (declared_length_ >= 0 && body_bytes_ + bytes.size() > static_cast<uint64_t>(declared_length_)) return false;
  body_bytes_ += bytes.size();
  if (!BodyAllowed()) return true;
  pending_.append(bytes);
  return pending_.size() < kBufferLimit || SendNow(false);
}

bool ResponseWriter::WriteAll(std::string body) {
  if (status_ == 0) WriteHeader(200);
  bool whole = !head_sent_ && pending_.empty() && body.size() >= kBufferLimit && BodyAllowed() && !failed_ && !stream_ &&
               !sink_.Gone() && ParseLength(headers_.Get("Content-Length")) == static_cast<int64_t>(body.size());
  if (!whole) return Write(body);
  body_bytes_ += body.size();
  if (!SendNow(false)) return false;  // the head alone
  if (!sink_.Send(std::move(body))) failed_ = true;
  return !failed_;
}

bool ResponseWriter::Stream(std::unique_ptr<BodyStream> stream, uint64_t length) {
  if (status_ == 0) WriteHeader(200);
  if (failed_ || stream_ || sink_.Gone()) return false;
  if (!head_sent_) declared_length_ = ParseLength(headers_.Get("Content-Length"));
  if (declared_length_ < 0 || body_bytes_ + length != static_cast<uint64_t>(declared_length_)) return false;
  body_bytes_ += length;
  if (BodyAllowed() && length > 0) stream_ = std::move(stream);
  return true;
}

bool ResponseWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (failed_) return false;
  return SendNow(false);
}

std::string ResponseWriter::HeadText(bool final) {
  if (!headers_.Get("Content-Length").empty()) {
    declared_length_ = ParseLength(headers_.Get("Content-Length"));
    if (declared_length_ < 0) headers_.Del("Content-Length");
  }
  headers_.Del("Transfer-Encoding");
  bool no_body_status = status_ < 200 || status_ == 204 || status_ == 304;
  if (no_body_status) {
    if (status_ != 304) headers_.Del("Content-Length");
  } else if (declared_length_ < 0) {
    if (final) {
      if (!head_request_ || body_bytes_ > 0) headers_.Set("Content-Length", std::to_string(body_bytes_));
    } else if (!head_request_) {
      if (version_ >= 11) {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      } else {
        close_ = true;  // HTTP/1.0: the body ends when the connection does
      }
    }
  }
  if (HasToken(headers_.Get("Connection"), "close") || !sink_.KeepAlive()) close_ = true;
  if (close_) {
    headers_.Set("Connection", "close");
  } else if (version_ < 11) {
    headers_.Set("Connection", "keep-alive");
  }
  if (!headers_.Has("Date")) headers_.Set("Date", CurrentDate());

  std::string out;
  out.reserve(256 + pending_.size());
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status_));
  out.push_back(' ');
  out.append(Reason(status_));
  out.append("\r\n");
  for (const auto& [name, value] : headers_.lines()) {
    AppendClean(out, name);
    out.append(": ");
    AppendClean(out, value);
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

bool ResponseWriter::SendNow(bool final) {
  if (sink_.Gone()) failed_ = true;
  if (failed_) return false;
  std::string out;
  if (!head_sent_) {
    out = HeadText(final);
    head_sent_ = true;
  }
  if (chunked_) {
    AppendChunk(out, pending_);
  } else {
    out.append(pending_);
  }
  pending_.clear();
  if (out.empty()) return true;
  if (!sink_.Send(std::move(out))) failed_ = true;
  return !failed_;
}

ResponseWriter::Tail ResponseWriter::Finish() {
  if (status_ == 0) WriteHeader(200);
  Tail tail;
  if (failed_ || sink_.Gone()) {
    failed_ = true;
    return tail;  // nothing more goes out; the connection closes
  }
  if (!head_sent_) {
    tail.bytes = HeadText(true);
    head_sent_ = true;
    tail.bytes.append(pending_);
  } else if (chunked_) {
    AppendChunk(tail.bytes, pending_);
    tail.bytes.append("0\r\n\r\n");
  } else {
    tail.bytes.append(pending_);
  }
  pending_.clear();
  tail.stream = std::move(stream_);
  if (BodyAllowed() && declared_length_ >= 0 && body_bytes_ < static_cast<uint64_t>(declared_length_)) {
    close_ = true;  // the client still waits for bytes that will never come
  }
  tail.keep_alive = !close_ && sink_.KeepAlive();
  return tail;
}

}  // namespace korvane::http
