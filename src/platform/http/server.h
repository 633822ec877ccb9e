// Server: an HTTP/1.1 server that runs blocking handlers.
//
// Connections are accepted, read and written asynchronously by a few I/O
// threads, so neither idle keep-alive connections nor slow clients hold a
// thread. A request goes to the bounded pool of handler threads only once its
// head and whole body have arrived: a body up to body_in_memory is held in
// memory, a longer one (up to max_body_bytes) in an unlinked temporary file,
// so a handler reads it without waiting on the network. The handler may block
// (database, object store); what it writes is queued and sent by the I/O
// threads, also after it returned (see ResponseWriter). A connection carries
// one request at a time.
//
// Timeouts: the request head must arrive within read_header_timeout of the
// request's start (for the first request, of the accept); head and body
// together within read_timeout; an idle keep-alive connection is closed after
// idle_timeout. Writes have no timeout (a slow reader of a long download or a
// live feed is not cut off); a client that goes away ends them.
//
// A client address may hold at most max_connections_per_address connections
// at once (when set); further ones are closed as soon as they are accepted.
//
// Thread safety: Start, port, address and Shutdown may be called from any
// thread; the handler is called concurrently from the pool threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "platform/status.h"

namespace korvane::http {

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct ServerOptions {
  // "host:port" with an IPv4 address, a bracketed IPv6 address ("[::1]:80")
  // or a name that resolves; port 0 picks a free port (see Server::port).
  std::string listen = "127.0.0.1:8080";
  // Slow senders of a request head are cut off after this long; short enough
  // to bound idle half-open connections, long enough for slow mobile links.
  std::chrono::milliseconds read_header_timeout{std::chrono::seconds(10)};
  // Head and body together; bounds an upload, generous for 64 MiB bodies.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(300)};
  // How long an idle keep-alive connection is kept.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Largest request head (request line and headers); larger ones get 431.
  size_t max_header_bytes = 32768;
  // Handlers running at once; more requests wait in the pool's queue. Sized
  // for handlers that mostly wait on the database or the store.
  int handler_threads = 32;
  // Threads running socket I/O; 0 picks the number of cores (at most 4).
  int io_threads = 0;
  // Request bodies up to this size are held in memory; longer ones go to an
  // unlinked file in spool_dir (empty: the system's temporary folder).
  size_t body_in_memory = 256 * 1024;
  // Longest request body read. A longer one is not read (or read no further):
  // the handler's body reads fail with "request body too large" and the
  // connection closes after the response. Sized for 64 MiB uploads with
  // their form fields around them.
  uint64_t max_body_bytes = (64ull << 20) + (64ull << 10);
  // When set, the longest body of one request by its method and target (path
  // and query as sent), in place of max_body_bytes: for a route that takes
  // large uploads. Called on an I/O thread once a head has arrived: keep it
  // cheap.
  std::function<uint64_t(std::string_view method, std::string_view target)> body_limit_of;
  std::string spool_dir;
  // Bytes of all spooled bodies at once; past it, a body reads as Unavailable
  // ("request body spool full": the server is busy, the body was not too
  // large) after what it holds.
  uint64_t max_spooled_bytes = 1ull << 30;
  // Kernel send buffer of each connection (SO_SNDBUF; the kernel doubles
  // it); 0 keeps the system's automatic sizing. Automatic sizing lets every
  // connection buffer up to several megabytes in the kernel, so a few hundred
  // clients reading large answers slowly can push the whole machine's TCP
  // memory into pressure; this bounds it while still filling fast links
  // (512 KiB in flight is 50 MB/s at 10 ms).
  int send_buffer_bytes = 256 * 1024;
  // Connections one client address may hold at once; 0 means no limit.
  int max_connections_per_address = 0;
  // When set, the limit applies only to addresses ("127.0.0.1", "::1") for
  // which it returns true (for example not to a trusted reverse proxy). Called
  // on an I/O thread for every accepted connection: keep it cheap.
  std::function<bool(const std::string& address)> limit_connections_of;
  // Told of every connection the server ends on its own: "address_limit"
  // (refused at accept, its address holds its limit) or "slow_request" (the
  // request head or body did not arrive in time). Called on an I/O thread
  // with no lock held; keep it cheap.
  std::function<void(const char* reason)> on_connection_dropped{};
};

class Server {
 public:
  // Binds the listen address and starts serving `handler`. Fails with
  // InvalidArgument for a malformed address, IOError when binding fails.
  static Result<std::unique_ptr<Server>> Start(const ServerOptions& options, Handler handler);

  // Shuts down with a one-second deadline unless Shutdown already ran.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the real one when the options asked for 0).
  uint16_t port() const;
  // The bound address as "host:port" ("[::1]:8080" for IPv6).
  std::string address() const;

  // Stops accepting, closes idle connections at once and lets requests in
  // progress finish (their connections close after the response); shortly
  // before `deadline` closes the remaining connections and cancels their
  // requests' contexts, and waits for their handlers to return until
  // `deadline`, no longer. Returns OK when every request finished before the
  // cancellation, DeadlineExceeded otherwise. Later calls return OK at once.
  korvane::Status Shutdown(std::chrono::steady_clock::time_point deadline);
  // True when Shutdown left handlers running at its deadline. They still use
  // what they were given (the handler's captures), so the caller must not
  // free that; the server keeps its own state for them.
  bool HandlersLeftRunning() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvane::http
