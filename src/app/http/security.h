// Protections every response and request passes through: browser security
// headers, request budgets per route, and the readiness answers.
#pragma once

#include <string>

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/status.h"

namespace korvane::app {

class Server;

// Sets the security headers (replacing earlier values). Public sites also get
// the transport policy (when cookies are secure) and the content policy, which
// admits the store's origin for fetches, uploads and media.
void SetSecurityHeaders(const Server& s, http::ResponseWriter& w);
// The content security policy text for a store origin (may be empty).
std::string ContentSecurityPolicy(const std::string& storage_origin);

// Counts POST requests of budgeted routes; a refusal sets Retry-After and
// returns 429. `route` is the matched pattern text.
Status Throttle(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& route,
                const std::string& owner);

// The client address through trusted proxies.
std::string ClientIPOf(const Server& s, const http::Request& req);

// GET /api/ready: 200 {"ok":true} when the database answers within 2 s, else 503.
void Readiness(Server& s, http::Request& req, http::ResponseWriter& w);
// The worker's readiness: 503 when the job client is missing or stopped, else as Readiness.
void WorkerReadiness(Server& s, http::Request& req, http::ResponseWriter& w);

}  // namespace korvane::app
