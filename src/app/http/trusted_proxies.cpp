#include "app/http/trusted_proxies.h"

#include "app/env.h"
#include "app/site/site.h"

namespace korvane::app {

Result<std::vector<IpPrefix>> ParseTrustedProxies(bool trust, std::string_view cidrs) {
  std::vector<IpPrefix> out;
  if (!trust) return out;
  if (Trim(cidrs).empty()) return Status::InvalidArgument(kBadProxySettings);
  size_t start = 0;
  while (true) {
    size_t comma = cidrs.find(',', start);
    std::string item = Trim(cidrs.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto prefix = IpPrefix::Parse(item);
    if (item.empty() || !prefix || prefix->bits <= 0) return Status::InvalidArgument(kBadProxySettings);
    out.push_back(*prefix);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::vector<IpPrefix>> LoadTrustedProxies() {
  return ParseTrustedProxies(Env("TRUST_PROXY") == "true", Env("TRUSTED_PROXY_CIDRS"));
}

namespace {
bool IsTrusted(const IpAddress& addr, const std::vector<IpPrefix>& trusted) {
  for (const auto& p : trusted) {
    if (p.Contains(addr)) return true;
  }
  return false;
}
}  // namespace

std::string ClientIP(std::string_view remote_addr, const std::vector<std::string>& forwarded,
                     const std::vector<IpPrefix>& trusted) {
  auto peer = IpAddress::Parse(HostPart(remote_addr));
  if (!peer) return "unknown";
  if (!IsTrusted(*peer, trusted)) return peer->ToString();
  std::string joined;
  for (size_t i = 0; i < forwarded.size(); ++i) {
    if (i) joined += ',';
    joined += forwarded[i];
  }
  std::vector<std::string_view> items;
  size_t start = 0;
  while (true) {
    size_t comma = joined.find(',', start);
    items.push_back(std::string_view(joined).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  IpAddress current = *peer;
  int examined = 0;
  for (auto it = items.rbegin(); it != items.rend() && examined < 16; ++it, ++examined) {
    auto addr = IpAddress::Parse(Trim(*it));
    if (!addr) break;
    current = *addr;
    if (!IsTrusted(current, trusted)) break;
  }
  return current.ToString();
}

}  // namespace korvane::app
