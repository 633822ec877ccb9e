// Site-wide settings that tell a public website from a player's own PC, and the
// path rules that go with them. Read once at start; read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::app {

struct SiteSettings {
  bool is_public = false;       // APP_MODE=public
  bool tactical = true;         // TACTICAL_EXPORT_ENABLED
  bool native = true;           // NATIVE_EXPORT_ENABLED (default depends on the mode)
  bool web3d = false;           // WEB_3D_ENABLED
  bool cloud_demo_upload = false;  // CLOUD_DEMO_UPLOAD_ENABLED
  std::vector<std::string> invites;  // INVITE_CODE, split at commas
  std::string url;              // PUBLIC_SITE_URL, cleaned
  std::string announcement;     // BETA_ANNOUNCEMENT, trimmed
  std::string feedback;         // FEEDBACK_URL, cleaned (mail links allowed)
};

SiteSettings SiteSettingsFromEnv();

// Cleans a URL setting: the URL written out again when it is an http(s) URL with
// a host and no user information (or, with `allow_mail`, a mailto link with an
// address); empty otherwise.
std::string WebURL(std::string_view text, bool allow_mail);

// True when the connection's peer is a loopback address and the Host header
// names the local machine (localhost or a loopback address).
bool IsLoopbackRequest(std::string_view remote_host, std::string_view host_header);

// Local-only API paths, hidden on a public site.
bool PublicBlockedPath(std::string_view path);

// Paths at which the front end's index page is served.
bool AppPage(std::string_view path);

// Map asset names: ^[a-z0-9][a-z0-9_.-]{0,95}$
bool ValidAssetName(std::string_view name);

// Text without the white space (by Unicode: U+3000, U+00A0 and the like too)
// around it.
std::string Trim(std::string_view text);
// Text lower-cased by Unicode's rules (Ä → ä); ill-formed UTF-8 only in ASCII.
std::string LowerCase(std::string_view text);
// Whether `s` is well-formed UTF-8.
bool ValidUtf8Text(std::string_view s);

}  // namespace korvane::app
