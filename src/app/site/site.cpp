/*
 * Turns environment variables into SiteSettings and holds the string rules the site applies to
 * URLs, hosts, paths and asset names. SiteSettingsFromEnv passes its two URL settings through
 * WebURL, which yields an empty string for anything it refuses, so a bad setting looks like an
 * unset one. The remaining functions judge only their arguments and share no state.
 */
#include "app/site/site.h"

#include <algorithm>
#include <cctype>

#include "app/env.h"
#include "app/http/netaddr.h"

namespace korvane::app {

SiteSettings SiteSettingsFromEnv() {
  SiteSettings s;
  s.is_public = Env("APP_MODE") == "public";
  std::string tactical = Env("TACTICAL_EXPORT_ENABLED");
  // Unset means on, but a set value must be exactly "true": "1" turns the feature off.
  s.tactical = tactical.empty() || tactical == "true";
  std::string native = Env("NATIVE_EXPORT_ENABLED");
  // Unset follows the mode: on for a local site, off for a public one.
  s.native = native.empty() ? !s.is_public : native == "true";
  s.web3d = EnvTrue("WEB_3D_ENABLED");
  s.cloud_demo_upload = EnvTrue("CLOUD_DEMO_UPLOAD_ENABLED");
  std::string invites = Env("INVITE_CODE");
  size_t start = 0;
  // With "a, b," the items are "a", "b" and an empty one at start 5, the text's size, where substr
  // is still valid; it is dropped, and start 6 ends the loop.
  while (start <= invites.size() && !invites.empty()) {
    size_t comma = invites.find(',', start);
    if (comma == std::string::npos) comma = invites.size();
    std::string item = Trim(std::string_view(invites).substr(start, comma - start));
    if (!item.empty()) s.invites.push_back(item);
    start = comma + 1;
  }
  s.url = WebURL(Env("PUBLIC_SITE_URL"), false);
  s.announcement = Trim(Env("BETA_ANNOUNCEMENT"));
  s.feedback = WebURL(Env("FEEDBACK_URL"), true);
  return s;
}

namespace {

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// Refuses control characters and inner spaces; bytes from 0x80 up pass, so UTF-8 text is accepted.
bool HasBadByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x21 || u == 0x7f;
  });
}

// Host of an authority "host[:port]" without user information; empty when malformed.
std::string AuthorityHost(std::string_view authority) {
  if (authority.empty()) return "";
  // An IPv6 address holds colons itself, so its end is found by the bracket: "[::1]:8080" gives
  // "[::1]".
  if (authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    return std::string(authority.substr(0, close + 1));
  }
  auto colon = authority.find(':');
  std::string_view host = authority.substr(0, colon);
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // An empty port passes, as all_of is true for an empty range: "example.org:" gives
    // "example.org".
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      return "";
  }
  return std::string(host);
}

}  // namespace

std::string WebURL(std::string_view raw, bool allow_mail) {
  std::string text = Trim(raw);
  if (text.empty() || HasBadByte(text)) return "";
  auto colon = text.find(':');
  if (colon == std::string::npos) return "";
  std::string scheme = text.substr(0, colon);
  if (!ValidScheme(scheme)) return "";
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string rest = text.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    if (rest.rfind("//", 0) != 0) return "";
    std::string after = rest.substr(2);
    size_t end = after.find_first_of("/?#");
    std::string authority = after.substr(0, end);
    if (authority.find('@') != std::string::npos) return "";
    if (AuthorityHost(authority).empty()) return "";
    return scheme + "://" + after;
  }
  if (allow_mail && scheme == "mailto") {
    // The address ends at the query, so "mailto:?subject=x" has none and is refused.
    std::string address = rest.substr(0, rest.find_first_of("?#"));
    if (address.empty() || address.rfind("//", 0) == 0) return "";
    return scheme + ":" + rest;
  }
  return "";
}

bool IsLoopbackRequest(std::string_view remote_host, std::string_view host_header) {
  // Both ends must be local: a proxy on this machine also connects from a loopback address, and
  // then a Host header with the public name still gives false.
  auto peer = IpAddress::Parse(HostPart(remote_host));
  if (!peer || !peer->IsLoopback()) return false;
  std::optional<std::string> host = HostHeaderHost(host_header);
  if (!host) return false;
  if (*host == "localhost") return true;
  auto addr = IpAddress::Parse(*host);
  return addr && addr->IsLoopback();
}

namespace {
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size test must come first, or the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
}  // namespace

bool PublicBlockedPath(std::string_view path) {
  if (StartsWith(path, "/api/maps/local/") || StartsWith(path, "/api/desktop/demos/")) return true;
  // The exact path and the prefix with its slash are tested apart, so "/api/practices" does not
  // match.
  if (path == "/api/local-playback" || path == "/api/practice" || StartsWith(path, "/api/practice/")) return true;
  if (StartsWith(path, "/api/demos/") &&
      (EndsWith(path, "/play-in-cs2") || EndsWith(path, "/game-feed") || EndsWith(path, "/game-controls")))
    return true;
  return false;
}

bool ValidAssetName(std::string_view name) {
  if (name.empty() || name.size() > 96) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The stricter first character rules out ".." and hidden names, while "a..b" passes.
  if (!lower_digit(name[0])) return false;
  return std::all_of(name.begin() + 1, name.end(),
                     [&](char c) { return lower_digit(c) || c == '_' || c == '.' || c == '-'; });
}

bool AppPage(std::string_view path) {
  static constexpr std::string_view kPages[] = {"/", "/nades", "/replay", "/review", "/exports", "/library",
                                                "/highlights"};
  for (auto p : kPages) {
    if (path == p) return true;
  }
  if (path.empty() || path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  // Only the first slash splits, so in "/replay/a/b" the second part is "a/b", which
  // ValidAssetName refuses for its slash. "/replay/abc" passes, "/replay/" fails on the empty
  // part, and "/replay/a.js" fails on the dot.
  std::string_view first = rest.substr(0, slash), second = rest.substr(slash + 1);
  static constexpr std::string_view kSections[] = {"replay", "highlights", "review", "library", "nades", "exports"};
  if (std::find(std::begin(kSections), std::end(kSections), first) == std::end(kSections)) return false;
  return second.size() >= 1 && second.size() <= 64 && ValidAssetName(second) &&
         second.find('.') == std::string_view::npos;
}

}  // namespace korvane::app
