// Trimming and lower-casing of user text by Unicode's rules (ICU): white
// space such as U+3000 from an East Asian input method is trimmed, and
// letters such as Ä are lower-cased, as users expect of an e-mail address.
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include "app/site/site.h"

namespace korvane::app {

namespace {

// The offset just past the code point at `i`, and that code point (negative
// for an ill-formed sequence, which then counts as one byte).
int32_t Next(std::string_view s, int32_t* i) {
  UChar32 c;
  U8_NEXT(s.data(), *i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

bool ValidUtf8Text(std::string_view s) {
  for (int32_t i = 0; i < static_cast<int32_t>(s.size());) {
    if (Next(s, &i) < 0) return false;
  }
  return true;
}

std::string Trim(std::string_view text) {
  int32_t n = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t at = begin;
    UChar32 c = Next(text, &at);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = at;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t at = end;
    UChar32 c;
    U8_PREV(text.data(), begin, at, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = at;
  }
  return std::string(text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::string LowerCase(std::string_view text) {
  if (!ValidUtf8Text(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace korvane::app
