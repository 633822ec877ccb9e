// The input rules of registration and login: e-mail normalisation and syntax,
// password lengths and invite codes. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane::app {

// bcrypt reads at most 72 bytes of a password; longer ones are refused rather
// than silently truncated.
inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr size_t kMinPasswordBytes = 10;

// A new password's length lies within the limits above and it holds no NUL
// byte (bcrypt would stop reading there).
inline bool AcceptableNewPassword(std::string_view password) {
  return password.size() >= kMinPasswordBytes && password.size() <= kMaxPasswordBytes &&
         password.find('\0') == std::string_view::npos;
}
inline constexpr size_t kMaxEmailBytes = 254;

// Surrounding white space removed and lower-cased, both by Unicode's rules.
std::string NormaliseEmail(std::string_view text);

// True when `email` (already normalised) is one bare RFC 5322 address
// (local-part "@" domain, no display name, brackets, comments or quoting) of
// at most kMaxEmailBytes bytes.
bool ValidEmail(std::string_view email);

// True when no codes are configured, or when the trimmed candidate equals one
// of `codes`. Every configured code is compared, digest against digest over
// all 32 bytes, whatever the outcome, so the time taken tells nothing about
// which code (or how much of one) matched.
bool ValidInvite(const std::vector<std::string>& codes, std::string_view candidate);

}  // namespace korvane::app
