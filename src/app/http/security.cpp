#include "app/http/security.h"

#include <chrono>

#include "app/http/request_frame.h"
#include "app/server.h"
#include "app/http/trusted_proxies.h"

namespace korvane::app {

std::string ContentSecurityPolicy(const std::string& storage_origin) {
  std::string store = storage_origin.empty() ? "" : " " + storage_origin;
  return "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; connect-src 'self'" +
         store + "; media-src 'self' blob:" + store +
         "; frame-src https://www.youtube.com https://www.youtube-nocookie.com"
         "; worker-src 'self' blob:; object-src 'none'; frame-ancestors 'self'; form-action 'self'; base-uri 'self'";
}

void SetSecurityHeaders(const Server& s, http::ResponseWriter& w) {
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("X-Frame-Options", "SAMEORIGIN");
  w.SetHeader("Referrer-Policy", "strict-origin-when-cross-origin");
  if (!s.site.is_public) return;
  if (s.secure) w.SetHeader("Strict-Transport-Security", "max-age=31536000");
  w.SetHeader("Content-Security-Policy", ContentSecurityPolicy(s.storage_origin));
}

namespace {
struct Budget {
  const char* route;
  int max;
  std::chrono::seconds window;
  bool per_account;
};
constexpr Budget kBudgets[] = {
    {"POST /api/demos", 20, std::chrono::minutes(5), false},
    {"POST /api/auth/login", 15, std::chrono::minutes(10), false},
    {"POST /api/auth/register", 6, std::chrono::minutes(10), false},
    {"POST /api/auth/password", 6, std::chrono::minutes(10), true},
    {"POST /api/utility/tutorials", 8, std::chrono::hours(1), true},
};
}  // namespace

std::string ClientIPOf(const Server& s, const http::Request& req) {
  std::string peer = req.remote_address();
  return ClientIP(peer.find(':') != std::string::npos ? "[" + peer + "]:0" : peer + ":0",
                  req.HeaderValues("X-Forwarded-For"), s.trusted_proxies);
}

Status Throttle(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& route,
                const std::string& owner) {
  if (req.method() != "POST") return Status::OK();
  for (const auto& b : kBudgets) {
    if (route != b.route) continue;
    std::string identity = b.per_account ? owner : ClientIPOf(s, req);
    auto d = s.limiter.Allow(route + "|" + identity, b.max, b.window, RequestLimiter::Clock::now());
    if (d.allowed) return Status::OK();
    w.SetHeader("Retry-After", std::to_string(std::max<long long>(1, d.retry_after_seconds)));
    return ApiError(429, "操作过于频繁，请稍后再试");
  }
  return Status::OK();
}

namespace {
void ReadyAnswer(Server& s, http::ResponseWriter& w) {
  w.SetHeader("Cache-Control", "no-store");
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  bool ok = s.PingDatabase(ctx).ok();
  nlohmann::ordered_json body;
  body["ok"] = ok;
  WriteJSON(w, ok ? 200 : 503, body);
}
}  // namespace

void Readiness(Server& s, http::Request&, http::ResponseWriter& w) { ReadyAnswer(s, w); }

void WorkerReadiness(Server& s, http::Request&, http::ResponseWriter& w) {
  if (!s.JobsRunning()) {
    w.SetHeader("Cache-Control", "no-store");
    nlohmann::ordered_json body;
    body["ok"] = false;
    WriteJSON(w, 503, body);
    return;
  }
  ReadyAnswer(s, w);
}

}  // namespace korvane::app
