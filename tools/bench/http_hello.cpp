// http_hello: the smallest service on the HTTP core, for load tests. It
// answers GET /api/health with {"ok":true} and everything else with 404,
// prints its bound address on standard output, and stops on SIGINT/SIGTERM.
//
//   http_hello [listen-address [io-threads [handler-threads]]]
//   (defaults: 127.0.0.1:0 and the server's defaults)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/http/file.h"
#include "platform/http/server.h"

using korvane::http::Request;
using korvane::http::ResponseWriter;

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  korvane::http::ServerOptions options;
  options.listen = argc > 1 ? argv[1] : "127.0.0.1:0";
  if (argc > 2) options.io_threads = std::atoi(argv[2]);
  if (argc > 3) options.handler_threads = std::atoi(argv[3]);
  auto server = korvane::http::Server::Start(options, [](Request& req, ResponseWriter& w) {
    if ((req.method() == "GET" || req.method() == "HEAD") && req.path() == "/api/health") {
      w.SetHeader("Content-Type", "application/json; charset=utf-8");
      w.Write("{\"ok\":true}\n");
      return;
    }
    korvane::http::NotFound(w);
  });
  if (!server.ok()) {
    std::fprintf(stderr, "http_hello: %s\n", server.status().ToString().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&signals, &sig);
  auto stopped = (*server)->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return stopped.ok() ? 0 : 1;
}
