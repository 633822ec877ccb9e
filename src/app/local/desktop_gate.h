// Who may use the local demo folders: a local site with desktop features on,
// asked from this machine. Both routes answer the common not-found otherwise.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/status.h"

namespace korvane::app {

class Server;

bool DesktopDemoRequest(const Server& s, const http::Request& req);

Status ScanDesktopDemos(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner);
Status ImportDesktopDemo(Server& s, http::Request& req, http::ResponseWriter& w, const std::string& owner);

}  // namespace korvane::app
