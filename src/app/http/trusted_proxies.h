// Reverse proxies whose X-Forwarded-For header is believed, and the client
// address as seen through them. Loaded once at start; read-only afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/http/netaddr.h"
#include "platform/result.h"

namespace korvane::app {

inline constexpr const char* kBadProxySettings = "TRUST_PROXY=true 时需要设置有效且有限范围的 TRUSTED_PROXY_CIDRS";

// Empty unless TRUST_PROXY is exactly "true"; then every TRUSTED_PROXY_CIDRS item
// must be a CIDR prefix with a length above 0.
Result<std::vector<IpPrefix>> LoadTrustedProxies();
Result<std::vector<IpPrefix>> ParseTrustedProxies(bool trust, std::string_view cidrs);

// The client address of a request from `remote_addr` (the connection's peer,
// "host:port") whose X-Forwarded-For lines are `forwarded` (may be empty).
// "unknown" when the peer does not parse.
std::string ClientIP(std::string_view remote_addr, const std::vector<std::string>& forwarded,
                     const std::vector<IpPrefix>& trusted);

}  // namespace korvane::app
