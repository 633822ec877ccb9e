#include "platform/http/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/log.h"

#include <sys/socket.h>

#include <cerrno>
#include <limits>

namespace korvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

// A request body that pulls from its session's socket.
class SessionBody : public BodySource {
 public:
  explicit SessionBody(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  Result<size_t> Read(char* buf, size_t n) override { return session_->ReadBody(buf, n); }

 private:
  std::shared_ptr<Session> session_;
};

class SessionSink : public ResponseSink {
 public:
  explicit SessionSink(Session& s) : session_(s) {}
  bool Send(std::string bytes) override { return session_.Send(std::move(bytes)); }
  bool Gone() const override { return session_.Gone(); }
  bool KeepAlive() const override { return session_.KeepAlive(); }

 private:
  Session& session_;
};

// A handler that leaves this much body unread has its connection closed
// rather than reading the rest of an upload nobody wants.
constexpr size_t kDrainLimit = 256 * 1024;

std::string_view View(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

bool ServerCore::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu);
  if (shutting_down) return false;
  sessions.emplace(s.get(), s);
  return true;
}

void ServerCore::Unregister(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  if (sessions.erase(s) > 0 && sessions.empty()) cv.notify_all();
}

Session::Session(tcp::socket socket, ServerCore& core)
    : core_(core),
      socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      buffer_(core.options.max_header_bytes + 4096),
      accepted_(Clock::now()) {
  error_code ec;
  auto peer = socket_.remote_endpoint(ec);
  if (!ec) {
    remote_address_ = peer.address().to_string();
    remote_port_ = peer.port();
  }
  socket_.set_option(tcp::no_delay(true), ec);
}

Session::~Session() { core_.Unregister(this); }

void Session::Start() {
  asio::post(socket_.get_executor(),
             [self = shared_from_this()] { self->EnterIdle(self->accepted_ + self->core_.options.read_header_timeout); });
}

void Session::Stop() {
  stopping_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kIdle || self->IdleAfterHandler()) self->Close();
  });
}

void Session::ForceClose() {
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

// Waits for the next request. The read that waits is also the one that
// notices a client hanging up while a handler runs (see DoWatch).
void Session::EnterIdle(Clock::time_point deadline) {
  phase_ = Phase::kIdle;
  if (stopping_) return Close();
  if (buffer_.size() > 0) return StartRequest();
  ArmTimer(deadline);
  DoWatch();
}

// Reads whatever arrives into buffer_: the start of the next request, or
// (while a handler runs, after its body was read) end of file when the
// client went away.
//
// Only an empty buffer is watched: bytes already buffered belong to a
// pipelined request, and the read of that request must be the socket's only
// one.
void Session::DoWatch() {
  if (watching_ || phase_ == Phase::kClosed || buffer_.size() > 0) return;
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(8192),
                          [self = shared_from_this()](error_code ec, size_t n) { self->OnWatch(ec, n); });
}

void Session::OnWatch(error_code ec, size_t n) {
  watching_ = false;
  bool handler_done = false;
  if (phase_ == Phase::kHandling) {
    int expected = kHandlerRunning;
    handler_done = !handoff_.compare_exchange_strong(expected, kWatchDone);
  }
  if (ec) {
    if (phase_ == Phase::kHandling && !handler_done) return ClientGone();  // the response step closes
    return Close();
  }
  buffer_.commit(n);
  if (handler_done) return AfterResponse(true);  // the handler already sent its response
  if (phase_ == Phase::kIdle) StartRequest();
  // While handling, these are bytes of a pipelined request; they wait in buffer_.
}

void Session::StartRequest() {
  phase_ = Phase::kHeader;
  const auto& o = core_.options;
  Clock::time_point start = first_request_ ? accepted_ : Clock::now();
  request_deadline_ = start + o.read_timeout;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
  // Handlers set their own limits. (An empty optional here would be compared
  // as smaller than any length by this Beast version and refuse every body.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  // Usually the whole head came with the bytes that ended the idle wait:
  // parse it in place, without another read or a timer.
  if (buffer_.size() > 0) {
    error_code ec;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec != bhttp::error::need_more) return OnReadHeader(ec);
  }
  ArmTimer(std::min(start + o.read_header_timeout, request_deadline_));
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](error_code ec, size_t) { self->OnReadHeader(ec); });
}

void Session::OnReadHeader(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  DisarmTimer();
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return RespondAndClose(431, "431 Request Header Fields Too Large");
  }
  if (ec && IsParseError(ec) && !timed_out_) return RespondAndClose(400, "400 Bad Request");
  if (ec) return Close();
  Dispatch();
}

void Session::Dispatch() {
  auto& msg = parser_->get();
  RequestInit init;
  init.method = std::string(View(msg.method_string()));
  init.target = std::string(View(msg.target()));
  init.version = msg.version();
  for (const auto& field : msg) init.headers.Add(View(field.name_string()), View(field.value()));
  init.remote_address = remote_address_;
  init.remote_port = remote_port_;
  ctx_ = Context::WithCancel(core_.base);
  init.context = ctx_;
  init.body = std::make_unique<SessionBody>(shared_from_this());

  head_request_ = msg.method() == bhttp::verb::head;
  version_ = msg.version();
  request_keep_alive_ = parser_->keep_alive();
  expect_continue_ = version_ >= 11 && !parser_->is_done() && EqualsIgnoreCase(View(msg[bhttp::field::expect]), "100-continue");
  continue_sent_ = false;
  gone_ = false;
  body_complete_ = parser_->is_done();
  handoff_ = kHandlerRunning;

  auto request = Request::Make(std::move(init));
  if (!request.ok()) return RespondAndClose(400, "400 Bad Request");
  request_.emplace(std::move(*request));
  phase_ = Phase::kHandling;
  if (parser_->is_done()) DoWatch();
  if (!timer_armed_) WaitUntil(Clock::now() + core_.options.idle_timeout);
  core_.pool.Post([self = shared_from_this()] { self->RunHandler(); });
}

// On a pool thread.
void Session::RunHandler() {
  SessionSink sink(*this);
  ResponseWriter w(sink, head_request_, version_);
  bool broken = false;
  try {
    core_.handler(*request_, w);
  } catch (const std::exception& e) {
    log::Error("http handler failed", {{"method", request_->method()}, {"path", request_->path()}, {"error", e.what()}});
    broken = true;
  } catch (...) {
    log::Error("http handler failed", {{"method", request_->method()}, {"path", request_->path()}});
    broken = true;
  }
  bool clean = !broken || !w.Written();
  if (broken && !w.Written()) {
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("500 Internal Server Error\n");
  }
  bool body_read = DrainBody();
  ResponseWriter::Tail tail = w.Finish();
  request_.reset();  // drops the body source's hold on this session
  bool keep = tail.keep_alive && clean && body_read;
  if (keep && watching_ && !tail.bytes.empty()) {
    // The common case: send the response from this thread and leave the
    // session to the watch read, without waking an I/O thread.
    size_t sent = SendNow(tail.bytes);
    if (sent == tail.bytes.size()) {
      finished_at_ = Clock::now();
      int expected = kHandlerRunning;
      if (handoff_.compare_exchange_strong(expected, kHandlerDone)) return;
      // The watch read finished first and waits for us.
      asio::post(socket_.get_executor(), [self = shared_from_this()] { self->AfterResponse(true); });
      return;
    }
    tail.bytes.erase(0, sent == std::string::npos ? tail.bytes.size() : sent);
    if (sent == std::string::npos) keep = false;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(tail.bytes), keep]() mutable {
    self->DoFinish(std::move(bytes), keep);
  });
}

// Reads what the handler left of the body so the connection can serve the
// next request. False when the rest is too long or cannot be read.
bool Session::DrainBody() {
  if (expect_continue_ && !continue_sent_) return false;  // the client never sent it
  if (body_complete_) return true;  // the common case: no round trip to the strand
  char buf[16384];
  size_t drained = 0;
  while (drained <= kDrainLimit) {
    if (Gone()) return false;
    auto got = ReadBody(buf, sizeof buf);
    if (!got.ok()) return false;
    if (*got == 0) return true;
    drained += *got;
  }
  return false;
}

Result<size_t> Session::ReadBody(char* buf, size_t n) {
  std::promise<Result<size_t>> done;
  auto result = done.get_future();
  asio::post(socket_.get_executor(), [self = shared_from_this(), buf, n, &done] { self->DoReadBody(buf, n, &done); });
  return result.get();
}

void Session::DoReadBody(char* buf, size_t n, std::promise<Result<size_t>>* done) {
  if (phase_ == Phase::kClosed || gone_) {
    return done->set_value(timed_out_ ? Status::DeadlineExceeded("request read timed out")
                                      : Status::IOError("client connection closed"));
  }
  if (parser_->is_done() || n == 0) return done->set_value(size_t{0});
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    write_buf_ = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(write_buf_), [self = shared_from_this(), buf, n, done](error_code ec, size_t) {
      if (ec) self->ClientGone();
      self->DoReadBody(buf, n, done);
    });
    return;
  }
  ArmTimer(request_deadline_);
  parser_->get().body().data = buf;
  parser_->get().body().size = n;
  bhttp::async_read_some(socket_, buffer_, *parser_, [self = shared_from_this(), buf, n, done](error_code ec, size_t) {
    self->DisarmTimer();
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - self->parser_->get().body().size;
    if (ec) {
      if (IsParseError(ec) && !self->timed_out_) {
        self->request_keep_alive_ = false;
        return done->set_value(Status::InvalidArgument("malformed request body"));
      }
      self->ClientGone();
      return done->set_value(self->timed_out_ ? Status::DeadlineExceeded("request read timed out")
                                              : Status::IOError("client connection closed"));
    }
    if (got == 0 && !self->parser_->is_done()) return self->DoReadBody(buf, n, done);
    if (self->parser_->is_done()) {
      self->body_complete_ = true;
      self->DoWatch();
    }
    done->set_value(got);
  });
}

bool Session::Send(std::string bytes) {
  if (Gone()) return false;
  std::promise<bool> done;
  auto result = done.get_future();
  asio::post(socket_.get_executor(), [self = shared_from_this(), &bytes, &done] {
    if (self->phase_ == Phase::kClosed || self->gone_) return done.set_value(false);
    self->write_buf_ = std::move(bytes);
    asio::async_write(self->socket_, asio::buffer(self->write_buf_), [self, &done](error_code ec, size_t) {
      if (ec) self->ClientGone();
      done.set_value(!ec);
    });
  });
  return result.get();
}

// A non-blocking send of as much as the socket takes at once. Returns the
// count sent, or npos when the connection failed.
size_t Session::SendNow(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(fd_mu_);
  if (!socket_.is_open()) return std::string::npos;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(socket_.native_handle(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the rest goes through the strand
    } else {
      return std::string::npos;
    }
  }
  return sent;
}

bool Session::IdleAfterHandler() const {
  return phase_ == Phase::kHandling && handoff_.load() == kHandlerDone;
}

bool Session::Gone() const { return gone_ || ctx_->Done(); }

bool Session::KeepAlive() const { return request_keep_alive_ && !stopping_ && !core_.shutting_down; }

void Session::DoFinish(std::string bytes, bool keep_alive) {
  if (phase_ == Phase::kClosed) return;
  if (bytes.empty()) return AfterResponse(keep_alive);
  write_buf_ = std::move(bytes);
  asio::async_write(socket_, asio::buffer(write_buf_), [self = shared_from_this(), keep_alive](error_code ec, size_t) {
    if (ec) return self->Close();
    self->AfterResponse(keep_alive);
  });
}

void Session::AfterResponse(bool keep_alive) {
  parser_.reset();
  first_request_ = false;
  if (!keep_alive || gone_ || stopping_ || core_.shutting_down) return Close();
  EnterIdle(Clock::now() + core_.options.idle_timeout);
}

void Session::RespondAndClose(int status, std::string_view text) {
  phase_ = Phase::kHandling;
  std::string reason(text.substr(text.find(' ') + 1));
  write_buf_ = "HTTP/1.1 " + std::to_string(status) + " " + reason +
               "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  asio::async_write(socket_, asio::buffer(write_buf_), [self = shared_from_this()](error_code, size_t) { self->Close(); });
}

// The timer is lazy: moving the deadline later only updates deadline_, and
// the timer, when it fires early, waits again for the rest. A request thus
// costs no timer system calls in the common case.
void Session::ArmTimer(Clock::time_point deadline) {
  deadline_ = deadline;
  if (timer_armed_ && timer_.expiry() <= deadline) return;
  WaitUntil(deadline);
}

void Session::WaitUntil(Clock::time_point t) {
  timer_armed_ = true;
  timer_.expires_at(t);
  timer_.async_wait([self = shared_from_this()](error_code ec) { self->OnTimer(ec); });
}

void Session::OnTimer(error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // replaced by an earlier expiry, or closing
  timer_armed_ = false;
  if (phase_ == Phase::kClosed) return;
  Clock::time_point now = Clock::now();
  if (IdleAfterHandler()) {
    // The handler sent its response itself: the connection idles since then.
    Clock::time_point idle_end = finished_at_ + core_.options.idle_timeout;
    if (idle_end > now) return WaitUntil(idle_end);
    return Close();
  }
  if (deadline_ == Clock::time_point::max()) {
    // No read deadline. While a handler runs, keep one wait pending so the
    // idle time after a handler-sent response is noticed.
    if (phase_ == Phase::kHandling) WaitUntil(now + core_.options.idle_timeout);
    return;
  }
  if (deadline_ > now) return WaitUntil(deadline_);
  timed_out_ = true;
  Close();
}

void Session::DisarmTimer() { deadline_ = Clock::time_point::max(); }

void Session::ClientGone() {
  gone_ = true;
  if (ctx_) ctx_->Cancel();
}

void Session::Close() {
  if (phase_ == Phase::kClosed) return;
  phase_ = Phase::kClosed;
  ClientGone();
  error_code ec;
  timer_.cancel();
  std::lock_guard<std::mutex> lock(fd_mu_);  // a handler thread may be sending
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace korvane::http
