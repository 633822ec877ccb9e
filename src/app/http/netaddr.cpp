#include "app/http/netaddr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace korvane::app {

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IpAddress out;
  if (s.find(':') == std::string::npos) {
    in_addr a4{};
    if (inet_pton(AF_INET, s.c_str(), &a4) != 1) return std::nullopt;
    out.v4 = true;
    std::memcpy(out.bytes.data(), &a4, 4);
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) != 1) return std::nullopt;
  std::memcpy(out.bytes.data(), &a6, 16);
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(out.bytes.data(), kMapped, 12) == 0) {
    IpAddress v4;
    v4.v4 = true;
    std::memcpy(v4.bytes.data(), out.bytes.data() + 12, 4);
    return v4;
  }
  return out;
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN];
  if (v4) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  }
  return buf;
}

bool IpAddress::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::optional<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = IpAddress::Parse(text.substr(0, slash));
  if (!addr) return std::nullopt;
  std::string_view len_text = text.substr(slash + 1);
  int bits = -1;
  auto [ptr, ec] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), bits);
  if (ec != std::errc() || ptr != len_text.data() + len_text.size() || len_text.empty()) return std::nullopt;
  if (len_text.size() > 1 && len_text[0] == '0') return std::nullopt;
  if (bits < 0 || bits > addr->BitLength()) return std::nullopt;
  IpPrefix p;
  p.bits = bits;
  p.base = *addr;
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    p.base.bytes[i] = keep <= 0 ? 0 : static_cast<unsigned char>(p.base.bytes[i] & (0xff << (8 - keep)));
  }
  return p;
}

bool IpPrefix::Contains(const IpAddress& addr) const {
  if (addr.v4 != base.v4) return false;
  for (int i = 0; i < 16; ++i) {
    int keep = bits - i * 8;
    if (keep <= 0) break;
    unsigned char mask = keep >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - keep));
    if ((addr.bytes[i] & mask) != base.bytes[i]) return false;
  }
  return true;
}

std::string HostPart(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::string(hostport);
    return std::string(hostport.substr(1, close - 1));
  }
  auto colon = hostport.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || hostport.find(':') != colon) return std::string(hostport);
  return std::string(hostport.substr(0, colon));
}

namespace {
bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> HostHeaderHost(std::string_view host_header) {
  if (!host_header.empty() && host_header.front() == '[') {
    auto close = host_header.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = host_header.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(rest.substr(1)))) return std::nullopt;
    std::string_view inside = host_header.substr(1, close - 1);
    // Brackets hold IPv6 literals only.
    if (inside.find(':') == std::string_view::npos) return std::nullopt;
    return std::string(inside);
  }
  if (host_header.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  auto colon = host_header.find(':');
  if (colon == std::string_view::npos) return std::string(host_header);
  // More than one colon without brackets can only be a bare IPv6 address.
  if (host_header.find(':', colon + 1) != std::string_view::npos) return std::string(host_header);
  if (!AllDigits(host_header.substr(colon + 1))) return std::nullopt;
  return std::string(host_header.substr(0, colon));
}

}  // namespace korvane::app
