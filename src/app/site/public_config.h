// GET /api/config: the document the web front end reads at start to learn the
// site's mode and features. Safe to call concurrently.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace korvane::app {

class Server;

// True when the site is local and the request comes from this machine; such
// requests see the local-only features.
bool LocalRequest(const Server& s, const http::Request& req);

// Answers 200 with the configuration document, Cache-Control no-store. Never
// fails for lack of optional parts: each is simply false or empty.
void PublicConfig(const Server& s, http::Request& req, http::ResponseWriter& w);

}  // namespace korvane::app
