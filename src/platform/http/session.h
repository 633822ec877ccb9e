// Internal to the HTTP server: the state every connection shares (ServerCore)
// and the per-connection Session. Includes Asio and Beast, so only the
// server's own .cpp files include it.
//
// A Session owns one socket, its read buffer, parser and timer. All of its
// socket work runs on its strand: reading the head and the whole body before
// the handler runs, and writing the queue of response bytes the handler
// thread hands over with Send (which never waits on the network unless a
// handler keeps writing past the queue limit).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/context.h"
#include "platform/http/server.h"
#include "platform/http/thread_pool.h"

namespace korvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

class Session;

// What the listener and all sessions of one server share. Outlives every
// session: the server waits for the registry to empty before destroying it.
struct ServerCore {
  ServerCore(const ServerOptions& o, Handler h, int io_threads)
      : options(o), handler(std::move(h)), ioc(io_threads), pool(o.handler_threads) {}

  // Adds a new session; false once shutdown began or when its address holds
  // its limit of connections (the caller closes it).
  bool Register(const std::shared_ptr<Session>& s);
  void Unregister(Session* s);

  const ServerOptions options;
  const Handler handler;
  asio::io_context ioc;
  ThreadPool pool;
  // Parent of every request context; cancelled at the shutdown deadline.
  const ContextPtr base = Context::WithCancel(Context::Background());
  std::atomic<bool> shutting_down{false};

  std::mutex mu;
  std::condition_variable cv;                                      // registry emptied
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;   // guarded by mu
  std::unordered_map<std::string, int> per_address;                // guarded by mu; limited addresses only
  std::atomic<uint64_t> spooled{0};  // bytes of request bodies in spool files
  std::atomic<int> handlers_running{0};  // posted to the pool and not yet returned
};

class ReceivedBody;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, ServerCore& core);
  ~Session();

  // Starts reading the first request. Called once, right after creation.
  void Start();
  // Shutdown began: close now if idle, else after the current response.
  void Stop();
  // Closes the connection now (the shutdown deadline passed).
  void ForceClose();

  const std::string& remote_address() const { return remote_address_; }

  // Handler-thread side.
  bool Send(std::string bytes);
  bool Gone() const;
  // Bounds how long one Send may wait for a slow client (0: no bound); a
  // Send that waits longer ends the connection.
  void SetSendTimeout(std::chrono::milliseconds limit) { send_timeout_ms_.store(limit.count()); }
  bool KeepAlive() const;

 private:
  friend struct ServerCore;
  enum class Phase { kIdle, kHeader, kBody, kHandling, kClosed };
  struct Out {
    std::string bytes;
    bool counted;  // handed over by Send, counted in queued_
  };

  void EnterIdle(Clock::time_point deadline);
  void DoWatch();
  void OnWatch(boost::system::error_code ec, size_t n);
  void StartRequest();
  void OnReadHeader(boost::system::error_code ec);
  void Dispatch();
  void ReadBodySome();
  void OnBodySome(boost::system::error_code ec);
  void StartHandler();
  void RunHandler();
  void Enqueue(std::string bytes, bool counted);
  void WriteNext();
  void OnWritten(boost::system::error_code ec);
  void OnPiecesWritten(boost::system::error_code ec);
  void SendFileNext();
  void Uncount(size_t n);
  bool NothingQueued();
  void DoFinish(std::string bytes, std::shared_ptr<BodyStream> stream, bool keep_alive);
  void AfterResponse(bool keep_alive);
  void RespondAndClose(int status, std::string_view text);
  void ArmTimer(Clock::time_point deadline);
  void OnTimer(boost::system::error_code ec);
  void WaitUntil(Clock::time_point t);
  size_t SendNow(const std::string& bytes);
  bool IdleAfterHandler() const;
  void DisarmTimer();
  void Close();
  void ClientGone();

  ServerCore& core_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;
  std::string remote_address_;
  uint16_t remote_port_ = 0;

  // Strand-only state.
  Phase phase_ = Phase::kIdle;
  std::atomic<bool> watching_{false};  // a read into buffer_ is in flight
  bool timed_out_ = false;     // the timer closed the connection
  bool timer_armed_ = false;   // a wait on timer_ is pending
  Clock::time_point deadline_ = Clock::time_point::max();  // when the current wait times out
  bool first_request_ = true;
  Clock::time_point accepted_;
  Clock::time_point request_deadline_;
  std::string write_buf_;      // bytes of a write outside the queue (100 Continue, errors)
  ReceivedBody* received_ = nullptr;  // the body being read, owned by request_
  std::unique_ptr<char[]> chunk_;     // read buffer while a body arrives
  std::deque<Out> out_;               // response bytes to write, in order
  bool writing_ = false;              // a write of out_.front() is in flight
  bool finishing_ = false;            // the handler returned: finish after the queue
  bool finish_keep_ = false;
  std::shared_ptr<BodyStream> stream_;  // the rest of the body, read as the client takes it
  uint64_t file_sent_ = 0;              // bytes of stream_'s file sent so far
  bool non_blocking_ = false;           // the descriptor is in non-blocking mode
  bool address_counted_ = false;        // counted in core_.per_address (under core_.mu)

  // Set on the strand before the handler runs; read by the handler thread.
  std::optional<Request> request_;
  ContextPtr ctx_;
  bool head_request_ = false;
  int version_ = 11;
  bool request_keep_alive_ = false;

  // Who continues after a handler that sent its own response: the handler
  // thread and the watch read race to move it from kHandlerRunning; the
  // loser's side (the strand) carries on. See RunHandler and OnWatch.
  enum Handoff { kHandlerRunning, kHandlerDone, kWatchDone };
  std::atomic<int> handoff_{kHandlerRunning};
  Clock::time_point finished_at_;  // written before handoff_ becomes kHandlerDone
  std::mutex fd_mu_;               // the socket's descriptor vs. SendNow on handler threads
  std::atomic<bool> body_complete_{false};  // the parser has read the whole body
  // Bytes handed over by Send and not yet written; a handler that streams
  // waits while it is over the limit.
  std::mutex out_mu_;
  std::condition_variable out_cv_;
  size_t queued_ = 0;  // guarded by out_mu_
  std::atomic<long long> send_timeout_ms_{0};
  std::atomic<bool> gone_{false};      // the client went away or we closed
  std::atomic<bool> stopping_{false};  // close after the current response
};

}  // namespace korvane::http
