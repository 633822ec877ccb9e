#include "platform/http/session.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "platform/log.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

namespace korvane::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

namespace {

class SessionSink : public ResponseSink {
 public:
  explicit SessionSink(Session& s) : session_(s) {}
  bool Send(std::string bytes) override { return session_.Send(std::move(bytes)); }
  bool Gone() const override { return session_.Gone(); }
  bool KeepAlive() const override { return session_.KeepAlive(); }
  void SetSendTimeout(std::chrono::milliseconds limit) override { session_.SetSendTimeout(limit); }

 private:
  Session& session_;
};

// A handler that streams with Write waits while this much of its output is
// still unsent (a slow client of a live stream); handed-over bodies never do.
constexpr size_t kQueueLimit = 1 << 20;
// Bytes read from the socket, or from a handed-over stream, at a time.
constexpr size_t kBodyChunk = 16 * 1024;
constexpr size_t kStreamChunk = 32 * 1024;

std::string_view View(boost::beast::string_view s) { return std::string_view(s.data(), s.size()); }

bool IsParseError(const error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

// A request body received before its handler runs: in memory while short,
// then in an unlinked temporary file. Filled on the strand, then read by the
// handler thread (the pool's queue orders the two).
class ReceivedBody : public BodySource {
 public:
  ReceivedBody(ServerCore& core, uint64_t limit) : core_(core), limit_(limit) {}
  uint64_t limit() const { return limit_; }
  ~ReceivedBody() override {
    if (fd_ >= 0) ::close(fd_);
    core_.spooled -= spooled_;
  }

  // Strand side. Adds bytes; false when the body is too large: it then reads
  // as "request body too large" after what it holds. A body that cannot be
  // spooled (the spool budget is taken by other bodies, or the disk fails)
  // reads as Unavailable "request body spool full" after what it holds; the
  // rest of it is still received, and dropped, so that the client is done
  // sending when the answer comes (a connection closed on unread data is
  // reset, and the client would lose the answer).
  bool Append(const char* data, size_t n) {
    const auto& o = core_.options;
    if (size_ + dropped_ + n > limit_) return TooLarge();
    if (cut_ == Cut::kNotSpooled) {
      dropped_ += n;
      return true;
    }
    if (fd_ < 0 && memory_.size() + n <= o.body_in_memory) {
      memory_.append(data, n);
      size_ += n;
      return true;
    }
    if (fd_ < 0) {
      if (!Spool(memory_.data(), memory_.size())) return NotSpooled(n);
      std::string().swap(memory_);
    }
    if (!Spool(data, n)) return NotSpooled(n);
    size_ += n;
    return true;
  }
  bool TooLarge() {
    cut_ = Cut::kTooLarge;
    return false;
  }

  // Handler side.
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= size_) {
      if (cut_ == Cut::kTooLarge) return Status::InvalidArgument("request body too large");
      if (cut_ == Cut::kNotSpooled) return Status::Unavailable("request body spool full");
      return size_t{0};
    }
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
    if (fd_ < 0) {
      std::memcpy(buf, memory_.data() + pos_, n);
    } else {
      ssize_t got;
      do {
        got = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return Status::IOError("request body spool: read failed");
      n = static_cast<size_t>(got);
    }
    pos_ += n;
    return n;
  }

 private:
  // Appends to the spool file, opening it first. Disk writes on the strand
  // are short; the network is what must never be waited for here.
  bool Spool(const char* data, size_t n) {
    const auto& o = core_.options;
    if (core_.spooled.fetch_add(n) + n > o.max_spooled_bytes) {
      core_.spooled -= n;
      return false;
    }
    spooled_ += n;
    if (fd_ < 0) {
      std::error_code ec;
      std::string dir = o.spool_dir.empty() ? std::filesystem::temp_directory_path(ec).string() : o.spool_dir;
      fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (fd_ < 0) {
        log::Warn("http request body spool failed", {{"dir", dir}, {"error", std::strerror(errno)}});
        return false;
      }
    }
    while (n > 0) {
      ssize_t put = ::write(fd_, data, n);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      data += put;
      n -= static_cast<size_t>(put);
    }
    return true;
  }

  bool NotSpooled(size_t n) {
    cut_ = Cut::kNotSpooled;
    dropped_ += n;
    return true;
  }

  // Why the body ends before the request's end.
  enum class Cut { kNone, kTooLarge, kNotSpooled };

  ServerCore& core_;
  const uint64_t limit_;
  std::string memory_;
  int fd_ = -1;
  uint64_t size_ = 0;     // bytes held
  uint64_t pos_ = 0;      // bytes read by the handler
  uint64_t spooled_ = 0;  // counted in core_.spooled
  uint64_t dropped_ = 0;  // received after the body could not be spooled
  Cut cut_ = Cut::kNone;
};

bool ServerCore::Register(const std::shared_ptr<Session>& s) {
  std::lock_guard<std::mutex> lock(mu);
  if (shutting_down) return false;
  int limit = options.max_connections_per_address;
  if (limit > 0 && (!options.limit_connections_of || options.limit_connections_of(s->remote_address()))) {
    int& count = per_address[s->remote_address()];
    if (count >= limit) {
      if (count == 0) per_address.erase(s->remote_address());
      return false;
    }
    ++count;
    s->address_counted_ = true;
  }
  sessions.emplace(s.get(), s);
  return true;
}

void ServerCore::Unregister(Session* s) {
  std::lock_guard<std::mutex> lock(mu);
  if (s->address_counted_) {
    auto it = per_address.find(s->remote_address());
    if (it != per_address.end() && --it->second <= 0) per_address.erase(it);
    s->address_counted_ = false;
  }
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
  if (core.options.send_buffer_bytes > 0) {
    socket_.set_option(asio::socket_base::send_buffer_size(core.options.send_buffer_bytes), ec);
  }
}

Session::~Session() { core_.Unregister(this); }

void Session::Start() {
  asio::post(socket_.get_executor(),
             [self = shared_from_this()] { self->EnterIdle(self->accepted_ + self->core_.options.read_header_timeout); });
}

void Session::Stop() {
  stopping_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // Only requests whose handler runs are let finish; one still arriving is
    // cut off like an idle connection.
    if (self->phase_ != Phase::kHandling || self->IdleAfterHandler()) self->Close();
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
  const auto& opts = core_.options;
  uint64_t limit = opts.body_limit_of ? opts.body_limit_of(init.method, init.target)
                                      : opts.max_body_bytes;
  auto body = std::make_unique<ReceivedBody>(core_, limit);
  received_ = body.get();
  init.body = std::move(body);

  head_request_ = msg.method() == bhttp::verb::head;
  version_ = msg.version();
  request_keep_alive_ = parser_->keep_alive();
  bool expect_continue =
      version_ >= 11 && !parser_->is_done() && EqualsIgnoreCase(View(msg[bhttp::field::expect]), "100-continue");
  gone_ = false;
  handoff_ = kHandlerRunning;

  auto request = Request::Make(std::move(init));
  if (!request.ok()) return RespondAndClose(400, "400 Bad Request");
  request_.emplace(std::move(*request));
  if (parser_->is_done()) return StartHandler();

  // The body arrives here, before the handler runs, so that a slow sender
  // holds no handler thread.
  phase_ = Phase::kBody;
  auto declared = parser_->content_length();
  if (declared && *declared > received_->limit()) {
    received_->TooLarge();  // not read at all; the connection closes after the answer
    return StartHandler();
  }
  if (!expect_continue) return ReadBodySome();
  write_buf_ = "HTTP/1.1 100 Continue\r\n\r\n";
  ArmTimer(request_deadline_);
  asio::async_write(socket_, asio::buffer(write_buf_), [self = shared_from_this()](error_code ec, size_t) {
    if (self->phase_ == Phase::kClosed) return;
    self->DisarmTimer();
    if (ec) return self->Close();
    self->ReadBodySome();
  });
}

void Session::ReadBodySome() {
  if (!chunk_) chunk_ = std::make_unique<char[]>(kBodyChunk);
  ArmTimer(request_deadline_);
  parser_->get().body().data = chunk_.get();
  parser_->get().body().size = kBodyChunk;
  bhttp::async_read_some(socket_, buffer_, *parser_,
                         [self = shared_from_this()](error_code ec, size_t) { self->OnBodySome(ec); });
}

void Session::OnBodySome(error_code ec) {
  if (phase_ == Phase::kClosed) return;
  DisarmTimer();
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec) {
    if (IsParseError(ec) && !timed_out_) return RespondAndClose(400, "400 Bad Request");
    return Close();
  }
  size_t got = kBodyChunk - parser_->get().body().size;
  if (got > 0 && !received_->Append(chunk_.get(), got)) return StartHandler();  // too large: the rest stays unread
  if (!parser_->is_done()) return ReadBodySome();
  StartHandler();
}

void Session::StartHandler() {
  chunk_.reset();
  body_complete_ = parser_->is_done();
  if (!body_complete_) request_keep_alive_ = false;  // the answer says so
  phase_ = Phase::kHandling;
  // A request read to its end: watch for the client hanging up (or the next
  // request) while the handler runs. Otherwise the rest of the body is on the
  // socket and the connection closes after the answer.
  if (body_complete_) DoWatch();
  if (!timer_armed_) WaitUntil(Clock::now() + core_.options.idle_timeout);
  ++core_.handlers_running;
  core_.pool.Post([self = shared_from_this()] {
    self->RunHandler();
    --self->core_.handlers_running;
  });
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
  ResponseWriter::Tail tail = w.Finish();
  request_.reset();  // frees the body
  bool keep = tail.keep_alive && clean && body_complete_;
  if (keep && watching_ && !tail.stream && !tail.bytes.empty() && NothingQueued()) {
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
  std::shared_ptr<BodyStream> stream = std::move(tail.stream);
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), bytes = std::move(tail.bytes), stream = std::move(stream), keep]() mutable {
               self->DoFinish(std::move(bytes), std::move(stream), keep);
             });
}

// Hands bytes to the strand's write queue. Waits only while a handler that
// streams has more than kQueueLimit unsent.
bool Session::Send(std::string bytes) {
  if (Gone()) return false;
  if (bytes.empty()) return true;
  {
    std::unique_lock<std::mutex> lock(out_mu_);
    const auto started = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(send_timeout_ms_.load());
    while (queued_ >= kQueueLimit && !Gone()) {
      if (limit.count() > 0 && std::chrono::steady_clock::now() - started >= limit) {
        lock.unlock();
        ClientGone();  // too slow a reader counts as gone
        return false;
      }
      out_cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (Gone()) return false;
    queued_ += bytes.size();
  }
  asio::post(socket_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    self->Enqueue(std::move(bytes), true);
  });
  return true;
}

void Session::Enqueue(std::string bytes, bool counted) {
  if (phase_ == Phase::kClosed || gone_) {
    if (counted) Uncount(bytes.size());
    return;
  }
  out_.push_back(Out{std::move(bytes), counted});
  if (!writing_) WriteNext();
}

// Writes the queue's front; once the queue is empty after the handler
// returned, reads the next piece of a handed-over stream, and after the last
// piece ends the response. A stream that holds its bytes goes out with the
// queue in one gathered write; one that offers a file, after the queue, by
// sendfile.
void Session::WriteNext() {
  if (phase_ == Phase::kClosed || writing_) return;
  if (out_.empty() && finishing_ && stream_ && !gone_ && stream_->File() != nullptr) return SendFileNext();
  if (finishing_ && stream_ && !gone_ && stream_->File() == nullptr && stream_->Pieces() != nullptr) {
    // Bytes the stream holds go out as they are, after what is queued (the
    // head), in one gathered write.
    std::vector<asio::const_buffer> pieces;
    for (const Out& o : out_) pieces.emplace_back(o.bytes.data(), o.bytes.size());
    for (std::string_view p : *stream_->Pieces()) {
      if (!p.empty()) pieces.emplace_back(p.data(), p.size());
    }
    writing_ = true;
    asio::async_write(socket_, pieces,
                      [self = shared_from_this()](error_code ec, size_t) { self->OnPiecesWritten(ec); });
    return;
  }
  if (out_.empty() && finishing_ && stream_ && !gone_) {
    std::string piece(kStreamChunk, '\0');
    auto got = stream_->Read(piece.data(), piece.size());
    if (got.ok() && *got > 0) {
      piece.resize(*got);
      out_.push_back(Out{std::move(piece), false});
    } else {
      if (!got.ok()) finish_keep_ = false;  // the body falls short of its length
      stream_.reset();
    }
  }
  if (out_.empty()) {
    if (!finishing_) return;
    finishing_ = false;
    stream_.reset();
    return AfterResponse(finish_keep_);
  }
  writing_ = true;
  asio::async_write(socket_, asio::buffer(out_.front().bytes),
                    [self = shared_from_this()](error_code ec, size_t) { self->OnWritten(ec); });
}

void Session::OnWritten(error_code ec) {
  writing_ = false;
  Out done = std::move(out_.front());
  out_.pop_front();
  if (done.counted) Uncount(done.bytes.size());
  if (ec) {
    ClientGone();
    for (auto& o : out_) {
      if (o.counted) Uncount(o.bytes.size());
    }
    out_.clear();
    stream_.reset();
    if (finishing_ || phase_ != Phase::kHandling) return Close();
    return;  // the handler sees the client gone; its finish closes
  }
  WriteNext();
}

void Session::OnPiecesWritten(error_code ec) {
  writing_ = false;
  stream_.reset();
  for (const Out& o : out_) {
    if (o.counted) Uncount(o.bytes.size());
  }
  out_.clear();
  if (ec) {
    ClientGone();
    return Close();
  }
  WriteNext();
}

// Sends the stream's file from where the last call stopped, as far as the
// socket takes it now; waits for room and goes on; after the last byte the
// response ends as any other.
void Session::SendFileNext() {
  const FileSpan& f = *stream_->File();
  error_code ec;
  if (!non_blocking_) {
    socket_.native_non_blocking(true, ec);  // sendfile must not hold the I/O thread
    non_blocking_ = !ec;
  }
  while (!ec && file_sent_ < f.length) {
    ssize_t n;
    {
      std::lock_guard<std::mutex> lock(fd_mu_);  // a handler thread may be sending
      off_t at = static_cast<off_t>(f.offset + file_sent_);
      n = ::sendfile(socket_.native_handle(), f.fd, &at, f.length - file_sent_);
    }
    if (n > 0) {
      file_sent_ += static_cast<uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      writing_ = true;
      socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code wait) {
        self->writing_ = false;
        if (wait) {
          self->stream_.reset();
          self->file_sent_ = 0;
          self->ClientGone();
          return self->Close();
        }
        self->WriteNext();
      });
      return;
    } else {
      ec = asio::error::broken_pipe;  // a failed send, or a file shorter than its span
    }
  }
  stream_.reset();
  file_sent_ = 0;
  if (ec) {
    ClientGone();
    return Close();
  }
  WriteNext();  // nothing left: the response ends
}

void Session::Uncount(size_t n) {
  {
    std::lock_guard<std::mutex> lock(out_mu_);
    queued_ -= n;
  }
  out_cv_.notify_all();
}

bool Session::NothingQueued() {
  std::lock_guard<std::mutex> lock(out_mu_);
  return queued_ == 0;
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

void Session::DoFinish(std::string bytes, std::shared_ptr<BodyStream> stream, bool keep_alive) {
  if (phase_ == Phase::kClosed) return;
  finishing_ = true;
  finish_keep_ = keep_alive;
  stream_ = std::move(stream);
  if (!bytes.empty() && !gone_) out_.push_back(Out{std::move(bytes), false});
  WriteNext();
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
  if ((phase_ == Phase::kHeader || phase_ == Phase::kBody) && core_.options.on_connection_dropped) {
    core_.options.on_connection_dropped("slow_request");
  }
  Close();
}

void Session::DisarmTimer() { deadline_ = Clock::time_point::max(); }

void Session::ClientGone() {
  gone_ = true;
  if (ctx_) ctx_->Cancel();
  {
    std::lock_guard<std::mutex> lock(out_mu_);  // no lost wake-up of a waiting Send
  }
  out_cv_.notify_all();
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
