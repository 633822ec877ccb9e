// A deliberately small blocking HTTP/1.1 client over a raw socket, so tests
// control every byte on the wire (partial heads, half-closes, pipelining)
// and see exactly what the server sends. Every read gives up after a few
// seconds so a broken server fails a test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace korvane::http::testing {

struct Response {
  bool ok = false;  // a complete response was read
  int status = 0;
  Headers headers;
  std::string body;
};

class Conn {
 public:
  explicit Conn(uint16_t port, int recv_timeout_seconds = 5) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{recv_timeout_seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads what arrives next (waiting for at least one byte); empty on EOF,
  // error or timeout.
  std::string ReadSome() {
    if (!buf_.empty()) return std::exchange(buf_, std::string());
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    return n > 0 ? std::string(tmp, static_cast<size_t>(n)) : std::string();
  }

  // True when the server closed the connection (EOF or reset) before the
  // receive timeout, with no further bytes.
  bool ClosedByServer() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  // Reads one response. `head` marks the answer to a HEAD request (no body).
  Response Read(bool head = false) {
    Response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string_view text(buf_.data(), end);
    size_t line_end = text.find("\r\n");
    std::string_view status_line = text.substr(0, line_end);
    if (status_line.size() < 12) return r;
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    while (line_end != std::string_view::npos) {
      text.remove_prefix(line_end + 2);
      line_end = text.find("\r\n");
      std::string_view line = text.substr(0, line_end);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.Add(line.substr(0, colon), value);
    }
    buf_.erase(0, end + 4);
    bool no_body = head || r.status == 204 || r.status == 304 || r.status < 200;
    if (no_body) {
      r.ok = true;
    } else if (HasToken(r.headers.Get("Transfer-Encoding"), "chunked")) {
      r.ok = ReadChunked(&r.body);
    } else if (r.headers.Has("Content-Length")) {
      size_t length = std::stoul(std::string(r.headers.Get("Content-Length")));
      while (buf_.size() < length) {
        if (!Fill()) return r;
      }
      r.body = buf_.substr(0, length);
      buf_.erase(0, length);
      r.ok = true;
    } else {
      while (Fill()) {
      }
      r.body = std::exchange(buf_, std::string());
      r.ok = true;
    }
    return r;
  }

 private:
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  bool ReadChunked(std::string* body) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill()) return false;
      }
      size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      while (buf_.size() < eol + 2 + size + 2) {
        if (!Fill()) return false;
      }
      body->append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) return true;  // no trailers are sent
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// "GET /path HTTP/1.1" with Host and the given extra header lines.
inline std::string RequestText(std::string_view method, std::string_view target, std::string_view extra = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

}  // namespace korvane::http::testing
