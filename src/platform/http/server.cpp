#include "platform/http/server.h"

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/session.h"
#include "platform/log.h"
#include "platform/usable_cores.h"

namespace korvane::http {

using boost::system::error_code;

namespace {

// Splits "host:port" / "[v6]:port" and resolves the host. An empty host
// means every IPv4 interface.
Result<tcp::endpoint> ParseListen(std::string_view listen) {
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Status::InvalidArgument("listen address needs host:port");
  std::string_view host = listen.substr(0, colon);
  std::string_view port_text = listen.substr(colon + 1);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (perr != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Status::InvalidArgument("bad port in listen address");
  }
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!bracketed && host.find(':') != std::string_view::npos) {
    return Status::InvalidArgument("IPv6 listen address needs brackets");
  }
  if (host.empty()) return tcp::endpoint(tcp::v4(), static_cast<uint16_t>(port));
  error_code ec;
  auto addr = asio::ip::make_address(std::string(host), ec);
  if (!ec) return tcp::endpoint(addr, static_cast<uint16_t>(port));
  if (bracketed) return Status::InvalidArgument("bad IPv6 listen address");
  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  auto found = resolver.resolve(std::string(host), std::string(port_text), ec);
  if (ec || found.empty()) return Status::InvalidArgument("cannot resolve listen host " + std::string(host));
  return found.begin()->endpoint();
}

}  // namespace

struct Server::Impl {
  Impl(const ServerOptions& o, Handler h, int io_threads)
      : core(std::make_unique<ServerCore>(o, std::move(h), io_threads)),
        acceptor(asio::make_strand(core->ioc)),
        retry(acceptor.get_executor()),
        work(asio::make_work_guard(core->ioc)) {}

  void DoAccept();
  void OnAccept(error_code ec, tcp::socket socket);
  std::vector<std::shared_ptr<Session>> Sessions();

  // Declared first so that it is destroyed last: everything below runs on it.
  std::unique_ptr<ServerCore> core;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // re-arms accepting after a failure
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> io;
  tcp::endpoint bound;
  std::mutex shutdown_mu;
  bool shut_down = false;  // guarded by shutdown_mu
  std::atomic<bool> left_running{false};  // handlers outlived the shutdown deadline
};

namespace {
// How long before the shutdown deadline requests still running are cancelled,
// so that their handlers can return by the deadline.
constexpr auto kWindDown = std::chrono::milliseconds(500);
}  // namespace

void Server::Impl::DoAccept() {
  acceptor.async_accept(asio::make_strand(core->ioc),
                        [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Server::Impl::OnAccept(error_code ec, tcp::socket socket) {
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Typically out of descriptors: back off briefly instead of spinning.
    log::Warn("http accept failed", {{"error", ec.message()}});
    retry.expires_after(std::chrono::milliseconds(100));
    retry.async_wait([this](error_code wait_ec) {
      if (!wait_ec) DoAccept();
    });
    return;
  }
  auto session = std::make_shared<Session>(std::move(socket), *core);
  if (core->Register(session)) {
    session->Start();
  } else if (core->options.on_connection_dropped && !core->shutting_down) {
    core->options.on_connection_dropped("address_limit");
  }
  DoAccept();
}

std::vector<std::shared_ptr<Session>> Server::Impl::Sessions() {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard<std::mutex> lock(core->mu);
  for (auto& [raw, weak] : core->sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

Result<std::unique_ptr<Server>> Server::Start(const ServerOptions& options, Handler handler) {
  if (options.handler_threads < 1) return Status::InvalidArgument("handler_threads must be at least 1");
  if (options.max_header_bytes < 1024) return Status::InvalidArgument("max_header_bytes must be at least 1024");
  auto endpoint = ParseListen(options.listen);
  if (!endpoint.ok()) return endpoint.status();
  int io_threads = options.io_threads > 0
                       ? options.io_threads
                       : static_cast<int>(std::clamp(UsableCores(), 1u, 4u));
  auto impl = std::make_unique<Impl>(options, std::move(handler), io_threads);

  error_code ec;
  auto& acc = impl->acceptor;
  acc.open(endpoint->protocol(), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(*endpoint, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->bound = acc.local_endpoint(ec);
  if (ec) {
    impl->work.reset();
    return Status::IOError("listen on " + options.listen + ": " + ec.message());
  }

  impl->DoAccept();
  for (int i = 0; i < io_threads; ++i) {
    impl->io.emplace_back([ioc = &impl->core->ioc] {
      // A file sent to a client that has gone raises SIGPIPE (sendfile takes
      // no MSG_NOSIGNAL): blocked on these threads, it is an EPIPE instead,
      // and the signal stays pending on the thread, where nothing takes it.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      ioc->run();
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Handlers about to return are given a moment; Shutdown explains the rest.
Server::~Server() { Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1)); }

uint16_t Server::port() const { return impl_->bound.port(); }

std::string Server::address() const {
  const auto& ep = impl_->bound;
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

korvane::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> guard(impl_->shutdown_mu);
  if (impl_->shut_down) return korvane::Status::OK();
  impl_->shut_down = true;
  ServerCore& core = *impl_->core;
  {
    std::lock_guard<std::mutex> lock(core.mu);
    core.shutting_down = true;  // under mu: no session registers after this
  }
  std::promise<void> closed;
  asio::post(impl_->acceptor.get_executor(), [this, &closed] {
    error_code ec;
    impl_->acceptor.close(ec);
    impl_->retry.cancel();
    closed.set_value();
  });
  closed.get_future().wait();

  for (auto& s : impl_->Sessions()) s->Stop();
  korvane::Status result;
  auto cancel_at = std::max(std::chrono::steady_clock::now(), deadline - kWindDown);
  std::unique_lock<std::mutex> lock(core.mu);
  if (!core.cv.wait_until(lock, cancel_at, [&] { return core.sessions.empty(); })) {
    result = korvane::Status::DeadlineExceeded("http shutdown: requests still running at the deadline");
    lock.unlock();
    core.base->Cancel();
    for (auto& s : impl_->Sessions()) s->ForceClose();
    lock.lock();
    // Handlers see their contexts cancelled and their writes fail; they are
    // waited for until the deadline and no longer.
    if (!core.cv.wait_until(lock, deadline, [&] { return core.sessions.empty(); })) {
      if (core.handlers_running > 0) {
        impl_->left_running = true;
        log::Warn("http shutdown: handlers still running at the deadline are left behind",
                  {{"handlers", core.handlers_running.load()}});
      } else {
        // No handler runs: only the I/O threads' closing of sockets remains.
        core.cv.wait(lock, [&] { return core.sessions.empty(); });
      }
    }
  }
  lock.unlock();

  impl_->work.reset();
  core.ioc.stop();
  for (auto& t : impl_->io) t.join();
  impl_->io.clear();
  if (impl_->left_running) {
    // Their sessions and the pool threads running them keep using the core:
    // it is never freed (the process is about to end), but stays reachable.
    static auto* left_behind = new std::vector<std::unique_ptr<ServerCore>>();
    static std::mutex left_mu;
    std::lock_guard<std::mutex> left_lock(left_mu);
    left_behind->push_back(std::move(impl_->core));
  }
  return result;
}

bool Server::HandlersLeftRunning() const { return impl_->left_running; }

}  // namespace korvane::http
