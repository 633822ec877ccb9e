// File tokens: what a scan listed, signed for one account by this process.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "app/http/request_frame.h"
#include "app/local/desktop_demos.h"
#include "platform/crypto.h"

namespace korvane::app {

namespace {

constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string EncodeBase64Url(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kBase64Url[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += kBase64Url[(acc << (6 - bits)) & 63];
  return out;
}

bool DecodeBase64Url(std::string_view in, std::string* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* at = std::find(kBase64Url, kBase64Url + 64, c);
    if (at == kBase64Url + 64) return false;
    acc = (acc << 6) | static_cast<uint32_t>(at - kBase64Url);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Unpadded Base64 never leaves a lone 6-bit group or set bits behind.
  return bits < 6 && (acc & ((1u << bits) - 1)) == 0;
}

bool IsHex(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Windows device names, refused as any name component with or without an extension.
bool ReservedDeviceName(std::string_view part) {
  std::string stem(part.substr(0, part.find('.')));
  while (!stem.empty() && (stem.back() == ' ')) stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  return stem.size() == 4 && (stem.rfind("COM", 0) == 0 || stem.rfind("LPT", 0) == 0) && stem[3] >= '0' &&
         stem[3] <= '9';
}

// Names below the folder, one at a time, that cannot reach outside it.
bool LocalRelativePath(std::string_view rel) {
  if (rel.empty() || rel.size() > 4096) return false;
  size_t i = 0;
  while (i <= rel.size()) {
    size_t j = rel.find('\\', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    if (part.empty() || part == "." || part == ".." || ReservedDeviceName(part)) return false;
    if (part.find_first_of(std::string_view("/:\0", 3)) != std::string_view::npos) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string DesktopDemoSignature(const std::string& key, const std::string& owner, const std::string& encoded) {
  std::string data = owner;
  data.push_back('\0');
  data += encoded;
  return crypto::HexEncode(crypto::HmacSha256(key, data));
}

std::string DesktopDemoID(const std::string& key, const std::string& owner, const DesktopDemoFile& file) {
  nlohmann::ordered_json j;
  j["Root"] = file.root;
  j["Relative"] = file.relative;
  j["Source"] = file.source;
  j["Bytes"] = file.bytes;
  j["Modified"] = file.modified;
  std::string encoded = EncodeBase64Url(j.dump());
  return encoded + "." + DesktopDemoSignature(key, owner, encoded);
}

Result<DesktopDemoFile> ReadDesktopDemoID(const std::string& key, const std::string& owner, const std::string& token) {
  auto dot = token.find('.');
  if (dot == std::string::npos || key.empty()) return ApiError(400, kMsgRescan);
  std::string encoded = token.substr(0, dot), signature = token.substr(dot + 1);
  if (!IsHex(signature) || !crypto::ConstantTimeEqual(signature, DesktopDemoSignature(key, owner, encoded))) {
    return ApiError(400, kMsgRescan);
  }
  std::string text;
  if (!DecodeBase64Url(encoded, &text)) return ApiError(400, kMsgBadDesktopRecord);
  auto j = nlohmann::json::parse(text, nullptr, false);
  DesktopDemoFile f;
  try {
    if (!j.is_object()) return ApiError(400, kMsgBadDesktopRecord);
    f.root = j.at("Root").get<std::string>();
    f.relative = j.at("Relative").get<std::string>();
    f.source = j.at("Source").get<std::string>();
    f.bytes = j.at("Bytes").get<int64_t>();
    f.modified = j.at("Modified").get<int64_t>();
  } catch (const nlohmann::json::exception&) {
    return ApiError(400, kMsgBadDesktopRecord);
  }
  if (!LocalRelativePath(f.relative) || DesktopDemoKind(f.relative).empty() || DemoSourceLabel(f.source).empty()) {
    return ApiError(400, kMsgBadDesktopRecord);
  }
  return f;
}

}  // namespace korvane::app
