/*
 * Answers browser requests that no API route took. ServeFrontend sends application pages to
 * ServeIndex and everything else to the static file server, adding a long cache lifetime for files
 * directly under /assets/. ServeIndex either streams index.html unchanged or, when the site has a
 * public URL, rewrites its social image link in memory first. DesktopCheck serves the same index
 * page, but only to this machine on a local desktop site.
 */
#include "app/site/frontend.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/server.h"
#include "app/site/site.h"
#include "platform/http/content.h"
#include "platform/http/file.h"

namespace korvane::app {

namespace {

void PlainNotFound(http::ResponseWriter& w) { http::NotFound(w); }

// Works in one pass over the input, so the ampersands it writes are not escaped again.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Resolves the absolute path "/korvane-social.png" against a cleaned site URL:
// scheme and authority of the site, then the path.
std::string ResolveSocialImage(const std::string& site_url) {
  auto scheme_end = site_url.find("://");
  if (scheme_end == std::string::npos) return "/korvane-social.png";
  auto path_start = site_url.find_first_of("/?#", scheme_end + 3);
  return site_url.substr(0, path_start) + "/korvane-social.png";
}

bool RegularFile(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a linked asset is served without the long cache lifetime.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string AbsoluteSocialImage(std::string html, const std::string& site_url) {
  static const std::string kNeedle = "content=\"/korvane-social.png\"";
  auto at = html.find(kNeedle);
  // The needle must match byte for byte, quotes included; a page without it is returned unchanged.
  if (at == std::string::npos) return html;
  html.replace(at, kNeedle.size(), "content=\"" + HtmlEscape(ResolveSocialImage(site_url)) + "\"");
  return html;
}

void ServeIndex(const Server& s, http::Request& req, http::ResponseWriter& w) {
  w.SetHeader("Cache-Control", "no-cache");
  if (!s.site.url.empty() && req.path() != "/render") {
    std::ifstream in(s.web_dir + "/index.html", std::ios::binary);
    if (!in) {
      PlainNotFound(w);
      return;
    }
    std::stringstream buf;
    buf << in.rdbuf();
    auto content = http::BytesContent(AbsoluteSocialImage(buf.str(), s.site.url));
    // The page is built per request, so no modification time is passed.
    http::ServeContent(req, w, "index.html", "text/html; charset=utf-8", std::nullopt, *content);
    return;
  }
  http::ServeFile(req, w, s.web_dir, "/index.html");
}

void ServeFrontend(const Server& s, http::Request& req, http::ResponseWriter& w) {
  if (req.method() != "GET" && req.method() != "HEAD") {
    w.WriteHeader(405);
    return;
  }
  const std::string& path = req.path();
  if (AppPage(path) || path == "/render") {
    ServeIndex(s, req, w);
    return;
  }
  static const std::string kAssets = "/assets/";
  if (path.rfind(kAssets, 0) == 0) {
    std::string rest = path.substr(kAssets.size());
    // The file must exist before the header is set, or a 404 for a missing asset could be cached
    // for a year. Nested paths get no long lifetime either.
    if (!rest.empty() && rest.find('/') == std::string::npos && rest != "." && rest != ".." &&
        RegularFile(s.web_dir + "/assets/" + rest)) {
      w.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
    }
  }
  http::ServeFile(req, w, s.web_dir, path);
}

void DesktopCheck(const Server& s, http::Request& req, http::ResponseWriter& w) {
  if (!s.site.is_public && s.desktop_enabled &&
      IsLoopbackRequest(req.remote_address(), req.Header("Host"))) {
    ServeIndex(s, req, w);
    return;
  }
  PlainNotFound(w);
}

}  // namespace korvane::app
