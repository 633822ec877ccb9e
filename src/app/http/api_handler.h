// The API process's single HTTP handler: security headers, the public-site
// block of local-only paths, the route table, the /api/ catch-all and the
// front end. Also the worker's readiness handler.
#pragma once

#include <string>

#include "app/http/request_frame.h"
#include "app/http/route_limits.h"
#include "app/http/router.h"
#include "platform/http/server.h"

namespace korvane::app {

class Server;

enum class Auth { kNone, kRequired };

// Wraps a route handler: no-store, the request-origin guard (state-changing
// calls need X-Demo-Request: 1, recorder calls excepted), the session on
// authenticated routes, the request budget, then the handler, whose error is
// answered as JSON. The whole request works within `limit` (route_limits.h).
RouteHandler Wrap(Server& s, std::string pattern, Auth auth, Endpoint endpoint, WorkLimit limit = CommonWorkLimit);

// A handler of a signed-in account's own resources, given the server and the
// owner's id.
using OwnedEndpoint = Status (*)(Server&, http::Request&, http::ResponseWriter&, const std::string& owner);

// Adds `pattern` to `r` as an authenticated route served by `fn`, working
// within `limit`.
void HandleOwned(Server& s, Router& r, const char* pattern, OwnedEndpoint fn, WorkLimit limit = CommonWorkLimit);

// Adds every route whose feature is built to `r`. `s` must outlive the router.
void RegisterRoutes(Server& s, Router& r);

// The complete API handler over `router` (which must outlive it).
http::Handler ApiHandler(Server& s, const Router& router);

// The request body limit of the API's HTTP server (for its options'
// body_limit_of): signed uploads to the folder store's route may bring what
// was signed, recorded videos up to 2 GiB; everything else the server's
// default.
uint64_t RequestBodyLimit(const Server& s, std::string_view method, std::string_view target);

// GET /api/ready for worker processes; everything else 404 in plain text.
http::Handler WorkerHealthHandler(Server& s);

}  // namespace korvane::app
