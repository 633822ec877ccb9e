// Internal to the HTTP server: the state every connection shares (ServerCore)
// and the per-connection Session. Includes Asio and Beast, so only the
// server's own .cpp files include it.
//
// A Session owns one socket, its read buffer, parser and timer. All of its
// socket work runs on its strand; the handler thread talks to it only through
// ReadBody and Send, which post to the strand and wait for the result.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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

  // Adds a new session; false once shutdown began (the caller closes it).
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
};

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

  // Handler-thread side (blocking).
  Result<size_t> ReadBody(char* buf, size_t n);
  bool Send(std::string bytes);
  bool Gone() const;
  bool KeepAlive() const;

 private:
  enum class Phase { kIdle, kHeader, kHandling, kClosed };

  void EnterIdle(Clock::time_point deadline);
  void DoWatch();
  void OnWatch(boost::system::error_code ec, size_t n);
  void StartRequest();
  void OnReadHeader(boost::system::error_code ec);
  void Dispatch();
  void RunHandler();
  bool DrainBody();
  void DoReadBody(char* buf, size_t n, std::promise<Result<size_t>>* done);
  void DoFinish(std::string bytes, bool keep_alive);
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
  std::string write_buf_;      // bytes of the write in flight

  // Set on the strand before the handler runs; read by the handler thread.
  std::optional<Request> request_;
  ContextPtr ctx_;
  bool head_request_ = false;
  int version_ = 11;
  bool request_keep_alive_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;

  // Who continues after a handler that sent its own response: the handler
  // thread and the watch read race to move it from kHandlerRunning; the
  // loser's side (the strand) carries on. See RunHandler and OnWatch.
  enum Handoff { kHandlerRunning, kHandlerDone, kWatchDone };
  std::atomic<int> handoff_{kHandlerRunning};
  Clock::time_point finished_at_;  // written before handoff_ becomes kHandlerDone
  std::mutex fd_mu_;               // the socket's descriptor vs. SendNow on handler threads
  std::atomic<bool> body_complete_{false};  // the parser has read the whole body
  std::atomic<bool> gone_{false};      // the client went away or we closed
  std::atomic<bool> stopping_{false};  // close after the current response
};

}  // namespace korvane::http
