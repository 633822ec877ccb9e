// Serving the built web front end: the index page at application paths, hashed
// assets with a long cache, every other file as a static file, and the local
// desktop check page.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

namespace korvane::app {

class Server;

// The front end's fallback for paths no route matched.
void ServeFrontend(const Server& s, http::Request& req, http::ResponseWriter& w);
// The index page; on a site with a public URL the social image reference
// becomes absolute (except at /render).
void ServeIndex(const Server& s, http::Request& req, http::ResponseWriter& w);
// GET /desktop-check.
void DesktopCheck(const Server& s, http::Request& req, http::ResponseWriter& w);

// Replaces the first `content="/korvane-social.png"` in `html` with the
// absolute URL resolved against `site_url` (HTML-escaped).
std::string AbsoluteSocialImage(std::string html, const std::string& site_url);

}  // namespace korvane::app
