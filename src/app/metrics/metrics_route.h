// GET /metrics: the service's metrics for a Prometheus server.
//
// Served to a client on this machine (a loopback peer that came through no
// proxy: a request with forwarding headers may come from anywhere) or to one
// presenting `Authorization: Bearer` with METRICS_TOKEN, compared in constant
// time. Everyone else gets the plain 404 of an unknown path, and a wrong
// token 401.
#pragma once

#include "platform/http/server.h"

namespace korvane::app {

class Server;

void ServeMetrics(Server& s, http::Request& req, http::ResponseWriter& w);

// The handler of the METRICS_ADDR listener: /metrics and nothing else.
http::Handler MetricsHandler(Server& s);

}  // namespace korvane::app
