#include "app/accounts/auth_rules.h"

#include <algorithm>
#include <cstring>

#include "app/site/site.h"
#include "platform/crypto.h"

namespace korvane::app {

std::string NormaliseEmail(std::string_view text) {
  return LowerCase(Trim(text));
}

namespace {

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : c & (0x7f >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// atext of RFC 5322 section 3.2.3, with the UTF-8 bytes RFC 6532 admits.
bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// dot-atom-text: atext runs separated by single dots, none at either end.
bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
  }
  return true;
}

// domain-literal without folding white space: "[" *dtext "]".
bool DomainLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  return std::all_of(s.begin() + 1, s.end() - 1, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x80 || (c >= 33 && c <= 90) || (c >= 94 && c <= 126);
  });
}

}  // namespace

bool ValidEmail(std::string_view email) {
  if (email.empty() || email.size() > kMaxEmailBytes || !ValidUtf8(email)) return false;
  // The local part is a dot-atom, which cannot hold "@"; the first one splits.
  size_t at = email.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  return DotAtom(local) && (DotAtom(domain) || DomainLiteral(domain));
}

bool ValidInvite(const std::vector<std::string>& codes, std::string_view candidate) {
  if (codes.empty()) return true;
  const std::string want = crypto::Sha256(Trim(candidate));
  bool matched = false;
  for (const auto& code : codes) {
    // Non-short-circuiting OR: every code is hashed and compared in full.
    matched |= crypto::ConstantTimeEqual(want, crypto::Sha256(code));
  }
  return matched;
}

}  // namespace korvane::app
