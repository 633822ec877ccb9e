/*
 * Answers metrics requests, settling access before it looks at the method or builds the text. A
 * request with an Authorization header is judged by its token alone, so a wrong one is refused
 * even from this machine; without the header, the peer must be local.
 */
#include "app/metrics/metrics_route.h"

#include "app/http/netaddr.h"
#include "app/metrics/service_metrics.h"
#include "app/server.h"
#include "platform/crypto.h"
#include "platform/http/file.h"

namespace korvane::app {

namespace {

bool FromThisMachine(const http::Request& req) {
  // A remote address that does not parse counts as not local.
  auto ip = IpAddress::Parse(req.remote_address());
  if (!ip || !ip->IsLoopback()) return false;
  return req.Header("X-Forwarded-For").empty() && req.Header("Forwarded").empty() && req.Header("X-Real-IP").empty();
}

}  // namespace

void ServeMetrics(Server& s, http::Request& req, http::ResponseWriter& w) {
  std::string auth(req.Header("Authorization"));
  if (!auth.empty()) {
    static constexpr std::string_view kBearer = "Bearer ";
    // With no token configured, every Authorization header is refused. The size test rules out an
    // empty token after the prefix, which is matched case-sensitively.
    bool good = !s.metrics_token.empty() && auth.size() > kBearer.size() && auth.compare(0, kBearer.size(), kBearer) == 0 &&
                crypto::ConstantTimeEqual(std::string_view(auth).substr(kBearer.size()), s.metrics_token);
    if (!good) {
      w.SetHeader("WWW-Authenticate", "Bearer");
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(401);
      w.Write("401 Unauthorized\n");
      return;
    }
  } else if (!FromThisMachine(req)) {
    http::NotFound(w);
    return;
  }
  if (req.method() != "GET" && req.method() != "HEAD") {
    w.SetHeader("Allow", "GET, HEAD");
    w.WriteHeader(405);
    return;
  }
  // Without a metrics object the answer is still 200, with an empty body.
  std::string text = s.metrics ? s.metrics->Text() : "";
  w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (req.method() == "GET") w.Write(text);
}

http::Handler MetricsHandler(Server& s) {
  // The handler holds a reference, so the Server must outlive it.
  return [&s](http::Request& req, http::ResponseWriter& w) {
    if (req.path() == "/metrics") return ServeMetrics(s, req, w);
    http::NotFound(w);
  };
}

}  // namespace korvane::app
