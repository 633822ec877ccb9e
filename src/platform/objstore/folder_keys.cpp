/*
 * Maps object keys to file names that mean the same on case-sensitive and case-insensitive file
 * systems, and back. KeyPath splits a key at its slashes and passes each segment through
 * EncodeSegment, which writes awkward bytes as % and two lowercase hex digits. DecodeSegment
 * reverses one segment and accepts only what EncodeSegment would have written, so a name stands
 * for one segment at most.
 */
#include "platform/objstore/folder_keys.h"

#include <cstring>

namespace korvane::objstore {

namespace {

constexpr size_t kMaxName = 240;  // below the 255 of both systems, with the suffix
constexpr char kHex[] = "0123456789abcdef";

// Uppercase letters are escaped so that "A" (%41) and "a" stay apart where the file system ignores
// case. '%' is escaped because it starts an escape.
bool AlwaysEscaped(unsigned char c) {
  return c < 0x20 || c >= 0x7f || (c >= 'A' && c <= 'Z') || std::strchr("%~\\:*?\"<>|", c) != nullptr;
}

// True when `name` (already free of uppercase letters) is a Windows device
// name, alone or followed by an extension.
bool ReservedName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  for (const char* r : {"con", "prn", "aux", "nul"}) {
    if (base == r) return true;
  }
  if (base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9') {
    return true;
  }
  return false;
}

// Takes an unsigned char, as a negative one would index outside kHex.
void Escape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // uppercase hex is never written
}

}  // namespace

std::optional<std::string> EncodeSegment(std::string_view segment) {
  // A bare "%" cannot clash with a real segment, since the segment "%" becomes "%25".
  if (segment.empty()) return std::string("%");
  if (segment.find('\0') != std::string_view::npos || segment.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  bool reserved = ReservedName(segment);
  for (size_t i = 0; i < segment.size(); ++i) {
    auto c = static_cast<unsigned char>(segment[i]);
    // Windows drops trailing dots and spaces, and "." and ".." have a meaning of their own.
    // Escaping the first letter is enough to break a device name: "con.txt" becomes "%63on.txt".
    bool edge = (i == 0 && (c == '.' || reserved)) || (i + 1 == segment.size() && (c == '.' || c == ' '));
    if (edge || AlwaysEscaped(c)) {
      Escape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  // Measured after escaping: 80 escaped bytes just fit, 81 make 243 and are refused.
  if (out.size() > kMaxName) return std::nullopt;
  return out;
}

std::optional<std::string> DecodeSegment(std::string_view name) {
  if (name == "%") return std::string();
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    int hi = HexValue(name[i + 1]), lo = HexValue(name[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Only the one spelling EncodeSegment gives counts.
  auto again = EncodeSegment(out);
  // "%61" decodes to "a", which encodes as "a", so it is refused.
  if (!again || *again != name) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> KeyPath(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    // Empty segments are kept: "a//b" gives "a", "%" and "b" with the suffix.
    auto name = EncodeSegment(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (!name) return std::nullopt;
    parts.push_back(std::move(*name));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Only the last part is marked, so key "a" and the folder for "a/b" get different names.
  parts.back() += kObjectSuffix;
  return parts;
}

}  // namespace korvane::objstore
