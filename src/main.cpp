// korvane: one program that is either an administrative command or the
// service (HTTP API, job worker, or both).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/http/api_handler.h"
#include "app/metrics/metrics_route.h"
#include "app/http/netaddr.h"
#include "app/commands.h"
#include "app/library/storage_copy.h"
#include "app/env.h"
#include "app/local_database.h"
#include "app/server.h"
#include "platform/http/server.h"
#include "platform/log.h"

namespace {

using korvane::Context;
using korvane::ContextPtr;
namespace app = korvane::app;
namespace log = korvane::log;

// Cancels `ctx` on the first SIGINT or SIGTERM; a second one ends the process
// at once. The signals are blocked in every thread and taken here with sigwait.
void WatchSignals(const ContextPtr& ctx) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([ctx, set] {
    int sig = 0;
    sigwait(&set, &sig);
    ctx->Cancel();
    sigwait(&set, &sig);
    _exit(128 + sig);
  }).detach();
}

int Fail(const std::string& message) {
  log::Error(message);
  return 1;
}

// Stops the installation's own database after the service let go of it, as
// the last step of the 15-second stop that began at `close_began` (at least a
// moment is left for it, to end the server without a checkpoint).
void StopLocalDatabase(korvane::pg::EmbeddedCluster& database, std::chrono::steady_clock::time_point close_began) {
  auto left = close_began + std::chrono::seconds(15) - std::chrono::steady_clock::now();
  auto limit = std::max<std::chrono::milliseconds>(std::chrono::seconds(2),
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(left));
  korvane::Status stopped = database.Stop(limit);
  if (!stopped.ok()) log::Warn("local database did not stop", {{"error", stopped.message()}});
}

int RunService(const ContextPtr& ctx) {
  if (app::Env("APP_MODE") == "public") log::SetFormat(log::Format::kJson);
  std::string mode = app::Env("SERVICE_MODE");
  if (mode != "" && mode != "api" && mode != "worker") return Fail("SERVICE_MODE 仅支持 api、worker 或留空");
  bool worker = mode != "api";

  // In local mode without DATABASE_URL the program runs its own database;
  // it stops when `database` goes (on every way out of here).
  auto local = app::StartLocalDatabase(ctx);
  if (!local.ok()) return Fail(local.status().message());
  std::unique_ptr<korvane::pg::EmbeddedCluster> database = std::move(*local);

  auto opened = app::Server::Open(ctx, worker, database ? database->url() : "");
  if (!opened.ok()) return Fail(opened.status().message());
  std::unique_ptr<app::Server> server = std::move(*opened);

  korvane::http::ServerOptions options;
  // Handlers that wait on the database hold at most the pool's connections
  // plus its waiters (16 + app::kPoolWaiters); the threads beyond those keep
  // health checks, static files and everything else answering while the
  // database stalls.
  options.handler_threads = 16 + app::kPoolWaiters + 16;
  // Concurrent connections per client address. Generous (a browser opens
  // six, a busy office behind one address a few dozen); loopback and trusted
  // proxies are exempt, since they carry many clients' connections.
  options.max_connections_per_address = 256;
  options.limit_connections_of = [&s = *server](const std::string& address) {
    auto ip = app::IpAddress::Parse(address);
    if (!ip) return true;
    if (ip->IsLoopback()) return false;
    for (const auto& proxy : s.trusted_proxies) {
      if (proxy.Contains(*ip)) return false;
    }
    return true;
  };
  options.on_connection_dropped = [m = server->metrics.get()](const char* reason) { m->ConnectionDropped(reason); };
  korvane::http::Handler handler;
  app::Router router;
  if (mode == "worker") {
    options.listen = app::Env("WORKER_HEALTH_ADDR");
    if (!options.listen.empty()) handler = app::WorkerHealthHandler(*server);
  } else {
    options.listen = app::Env("LISTEN_ADDR", "127.0.0.1:8080");
    app::RegisterRoutes(*server, router);
    handler = app::ApiHandler(*server, router);
    options.body_limit_of = [&s = *server](std::string_view m, std::string_view t) {
      return app::RequestBodyLimit(s, m, t);
    };
  }

  std::unique_ptr<korvane::http::Server> http;
  if (handler) {
    auto started = korvane::http::Server::Start(options, handler);
    if (!started.ok()) {
      log::Error("http server failed", {{"error", started.status().ToString()}});
      ctx->Cancel();
    } else {
      http = std::move(*started);
      log::Info("RE2 Reru REV http://" + http->address());
    }
  }

  // Metrics on a listener of their own when METRICS_ADDR is set (an address
  // only the scraper reaches), also in worker processes.
  std::unique_ptr<korvane::http::Server> metrics_http;
  if (std::string addr = app::Env("METRICS_ADDR"); !addr.empty()) {
    korvane::http::ServerOptions metrics_options;
    metrics_options.listen = addr;
    metrics_options.handler_threads = 2;
    auto started = korvane::http::Server::Start(metrics_options, app::MetricsHandler(*server));
    if (!started.ok()) {
      log::Error("metrics listener failed", {{"error", started.status().ToString()}});
      ctx->Cancel();
    } else {
      metrics_http = std::move(*started);
      log::Info("metrics on http://" + metrics_http->address() + "/metrics");
    }
  }

  while (!ctx->WaitFor(std::chrono::hours(1))) {
  }
  bool left_running = false;
  if (metrics_http) metrics_http->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (http) {
    http->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    left_running = http->HandlersLeftRunning();
  }
  auto close_began = std::chrono::steady_clock::now();
  if (!server->Close().ok()) left_running = true;
  if (left_running) {
    // Threads past their limits still use the server: end the process now
    // rather than free what they use. Jobs they held are rescued by another
    // worker, as after a crash.
    log::Warn("shutdown limits passed with work still running; exiting");
    if (database) StopLocalDatabase(*database, close_began);
    std::_Exit(1);
  }
  if (database) StopLocalDatabase(*database, close_began);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  ContextPtr ctx = Context::WithCancel(Context::Background());
  WatchSignals(ctx);

  std::string command = argc >= 2 ? argv[1] : "";
  if (command == "account-plan") {
    if (argc != 4) {
      std::fprintf(stderr, "用法：korvane account-plan <邮箱> <free|plus>\n");
      return 1;
    }
    return app::AccountPlanCommand(Context::WithTimeout(ctx, std::chrono::seconds(15)), argv[2], argv[3]);
  }
  if (command == "storage-init" && argc == 2) {
    return app::StorageInitCommand(Context::WithTimeout(ctx, std::chrono::seconds(90)));
  }
  if (command == "healthcheck" && argc == 3) return app::HealthcheckCommand(argv[2]);
  if (command == "storage-copy" && (argc == 2 || (argc == 3 && std::string(argv[2]) == "--verify"))) {
    return app::StorageCopyCommand(ctx, argc == 3);
  }
  if (command == "map-assets") return app::MapAssetsCommand(argc, argv);
  return RunService(ctx);
}
