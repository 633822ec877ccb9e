#include "app/http/api_handler.h"

#include <chrono>

#include "app/metrics/metrics_route.h"

#include "app/accounts/auth.h"
#include "app/accounts/auth_session.h"
#include "app/exports/export_routes.h"
#include "app/game/playback_routes.h"
#include "app/library/demos.h"
#include "app/local/desktop_demos.h"
#include "app/pipeline/refresh_jobs.h"
#include "app/practice/practice.h"
#include "app/utility/utility_library.h"
#include "app/pipeline/replay_read.h"
#include "app/site/desktop.h"
#include "app/site/frontend.h"
#include "app/http/security.h"
#include "app/site/maps.h"
#include "app/site/public_config.h"
#include "app/accounts/quota.h"
#include "app/server.h"
#include "app/site/site.h"
#include "app/recorder/recorder_routes.h"
#include "app/viewconfig/view_config_routes.h"
#include "app/tutorials/tutorial_library.h"
#include "app/library/storage.h"
#include "platform/http/file.h"
#include "platform/objstore/folder_route.h"
#include "platform/http/url.h"

namespace korvane::app {

namespace {

// Path values and query values are text: ill-formed UTF-8 or a NUL (which
// the database client would cut at) names no record (404) and is no valid
// query (400), before any of it reaches the database.
bool UsableText(std::string_view s) { return s.find('\0') == std::string_view::npos && ValidUtf8Text(s); }

Status CheckRequestText(const http::Request& req) {
  if (!UsableText(req.path())) return ApiError(404, kMsgNotFoundRecord);
  std::string_view query = req.raw_query();
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto text = http::PercentDecode(pair, true);
    if (text.ok() && !UsableText(*text)) return ApiError(400, kMsgInvalidBody);
  }
  return Status::OK();
}

}  // namespace

RouteHandler Wrap(Server& s, std::string pattern, Auth auth, Endpoint endpoint, WorkLimit limit) {
  return [&s, pattern = std::move(pattern), auth, endpoint = std::move(endpoint), limit](http::Request& req,
                                                                                         http::ResponseWriter& w) {
    req.set_context(Context::WithTimeout(req.context(), limit()));
    w.SetHeader("Cache-Control", "no-store");
    Status err;
    std::string owner;
    bool guarded = req.method() == "GET" || req.path().rfind("/api/recorder/", 0) == 0;
    if (!guarded && req.Header("X-Demo-Request") != "1") {
      err = ApiError(403, kMsgBadOrigin);
    } else {
      if (auth == Auth::kRequired) {
        auto id = SessionUser(s, req);
        if (id.ok()) {
          owner = std::move(*id);
        } else {
          err = id.status();
        }
      }
      if (err.ok()) err = Throttle(s, req, w, pattern, owner);
      if (err.ok()) err = CheckRequestText(req);
      if (err.ok()) {
        // Whatever escapes a handler is answered and logged as any other failure.
        try {
          err = endpoint(req, w, owner);
        } catch (const std::exception& e) {
          err = Status::Internal(std::string("handler threw: ") + e.what());
        } catch (...) {
          err = Status::Internal("handler threw");
        }
      }
    }
    AnswerError(req, w, pattern, err);
  };
}

void HandleOwned(Server& s, Router& r, const char* pattern, OwnedEndpoint fn, WorkLimit limit) {
  r.Handle(pattern, Wrap(
                        s, pattern, Auth::kRequired,
                        [&s, fn](http::Request& req, http::ResponseWriter& w, const std::string& owner) {
                          return fn(s, req, w, owner);
                        },
                        limit));
}

namespace {

void Health(http::Request&, http::ResponseWriter& w) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  WriteJSON(w, 200, body);
}

}  // namespace

void RegisterRoutes(Server& s, Router& r) {
  r.Handle("GET /api/health", Health);
  r.Handle("GET /api/ready", [&s](http::Request& req, http::ResponseWriter& w) { Readiness(s, req, w); });
  r.Handle("GET /desktop-check", [&s](http::Request& req, http::ResponseWriter& w) { DesktopCheck(s, req, w); });

  // Site configuration, map assets and the desktop edition (plain handlers).
  r.Handle("GET /api/config", [&s](http::Request& req, http::ResponseWriter& w) { PublicConfig(s, req, w); });
  r.Handle("GET /api/desktop/download",
           [&s](http::Request& req, http::ResponseWriter& w) { DownloadWindows(s, req, w); });
  r.Handle("GET /api/desktop/status", [&s](http::Request& req, http::ResponseWriter& w) { DesktopStatus(s, req, w); });
  if (!s.local_maps.empty()) {
    r.Handle("GET /api/maps/local/{asset}",
             [&s](http::Request& req, http::ResponseWriter& w) { ServeLocalMap(s, req, w); });
  }
  if (!s.shared_maps.empty()) {
    r.Handle("GET /api/maps/shared/{asset}",
             [&s](http::Request& req, http::ResponseWriter& w) { ServeMapAsset(s.shared_maps, req, w); });
  }

  // Accounts, sessions and usage.
  auto open = [&s](Status (*f)(Server&, http::Request&, http::ResponseWriter&)) {
    return [&s, f](http::Request& req, http::ResponseWriter& w, const std::string&) { return f(s, req, w); };
  };
  auto owned = [&s](Status (*f)(Server&, http::Request&, http::ResponseWriter&, const std::string&)) {
    return [&s, f](http::Request& req, http::ResponseWriter& w, const std::string& owner) {
      return f(s, req, w, owner);
    };
  };
  auto route = [&](const char* pattern, Auth auth, Endpoint e) { r.Handle(pattern, Wrap(s, pattern, auth, e)); };
  route("POST /api/auth/register", Auth::kNone, open(Register));
  route("POST /api/auth/login", Auth::kNone, open(Login));
  route("GET /api/me", Auth::kRequired, owned(Me));
  route("GET /api/me/usage", Auth::kRequired, owned(ServeUsage));
  route("POST /api/auth/logout", Auth::kRequired, owned(Logout));
  route("POST /api/auth/password", Auth::kRequired, owned(ChangePassword));

  // The demo library.
  RegisterDemoRoutes(s, r);
  RegisterReplayRoutes(s, r);

  // Video exports.
  RegisterExportRoutes(s, r);
  RegisterRefreshRoutes(s, r);
  RegisterUtilityRoutes(s, r);
  RegisterTutorialRoutes(s, r);
  RegisterDesktopDemoRoutes(s, r);
  RegisterViewConfigRoutes(s, r);
  RegisterRecorderRoutes(s, r);
  RegisterPracticeRoutes(s, r);
  RegisterPlaybackRoutes(s, r);

  // The folder store's presigned URLs: their signature is their authority
  // (no session, no request header), as a bucket's would be.
  if (const objstore::FolderStore* folder = s.s3 ? s.s3->folder() : nullptr) {
    auto signed_request = [folder](http::Request& req, http::ResponseWriter& w) {
      objstore::ServeSignedRequest(*folder, req, w);
    };
    r.Handle(std::string("GET ") + kObjectRoute, signed_request);
    r.Handle(std::string("PUT ") + kObjectRoute, signed_request);
  }
}

namespace {

// The path part of a route pattern ("GET /api/demos/{id}" -> "/api/demos/{id}").
std::string RouteOf(const std::string& pattern) {
  auto space = pattern.find(' ');
  return space == std::string::npos ? pattern : pattern.substr(space + 1);
}

// Counts one request in the metrics while it is handled, and when the
// handler returns, by route, method and the status it set.
class Timed {
 public:
  Timed(Server& s, const http::Request& req, const http::ResponseWriter& w, std::string route)
      : m_(s.metrics.get()), req_(req), w_(w), route_(std::move(route)), start_(std::chrono::steady_clock::now()) {
    if (m_) m_->in_flight().Increment();
  }
  ~Timed() {
    if (!m_) return;
    m_->in_flight().Decrement();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    m_->RequestDone(route_, req_.method(), w_.Status(), seconds);
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  ServiceMetrics* m_;
  const http::Request& req_;
  const http::ResponseWriter& w_;
  std::string route_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

uint64_t RequestBodyLimit(const Server& s, std::string_view method, std::string_view target) {
  uint64_t otherwise = http::ServerOptions{}.max_body_bytes;
  const objstore::FolderStore* folder = s.s3 ? s.s3->folder() : nullptr;
  if (!folder) return otherwise;
  return objstore::SignedBodyLimit(*folder, method, target, static_cast<uint64_t>(s.max_upload), otherwise);
}

http::Handler ApiHandler(Server& s, const Router& router) {
  return [&s, &router](http::Request& req, http::ResponseWriter& w) {
    SetSecurityHeaders(s, w);
    const std::string& path = req.path();
    bool api = path.rfind("/api/", 0) == 0;
    if (s.site.is_public && PublicBlockedPath(path)) {
      WriteError(w, 404, kMsgNotFoundRoute);
      return;
    }
    if (path == "/metrics") {
      ServeMetrics(s, req, w);
      return;
    }
    auto match = router.Find(req.method(), req.raw_path());
    Timed timed(s, req, w, match.pattern ? RouteOf(*match.pattern) : api ? "unmatched" : "frontend");
    if (match.handler) {
      for (auto& [name, value] : match.params) req.SetParam(name, value);
      (*match.handler)(req, w);
      return;
    }
    if (api) {
      WriteError(w, 404, kMsgNotFoundRoute);
      return;
    }
    ServeFrontend(s, req, w);
  };
}

http::Handler WorkerHealthHandler(Server& s) {
  return [&s](http::Request& req, http::ResponseWriter& w) {
    if (req.path() == "/api/ready" && (req.method() == "GET" || req.method() == "HEAD")) {
      WorkerReadiness(s, req, w);
      return;
    }
    if (req.path() == "/metrics") {
      ServeMetrics(s, req, w);
      return;
    }
    http::NotFound(w);
  };
}

}  // namespace korvane::app
