// IP addresses and prefixes as the request frame needs them: parsing (with
// IPv4-in-IPv6 turned back into IPv4), prefix containment and text form.
// Value types; safe to copy and share.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::app {

struct IpAddress {
  bool v4 = false;
  std::array<unsigned char, 16> bytes{};  // first 4 used for IPv4

  // Parses a bare address ("1.2.3.4", "::1"; no brackets, no zone). IPv4-mapped
  // IPv6 addresses come back as IPv4.
  static std::optional<IpAddress> Parse(std::string_view text);
  std::string ToString() const;
  bool IsLoopback() const;
  int BitLength() const { return v4 ? 32 : 128; }
};

struct IpPrefix {
  IpAddress base;  // masked to `bits`
  int bits = 0;

  // Parses CIDR notation "addr/len"; a bare address is refused.
  static std::optional<IpPrefix> Parse(std::string_view text);
  bool Contains(const IpAddress& addr) const;
};

// Host part of "host:port", "[v6]:port", or a bare host.
std::string HostPart(std::string_view hostport);

// The host a Host header names, read strictly: "name", "name:port",
// "[v6]" or "[v6]:port" (a port is decimal digits, possibly none; brackets
// hold an IPv6 literal only), or a bare IPv6 address. nullopt for anything else, such as text after "]" that is no
// port ("[::1]evil.example") or a bracket that does not close.
std::optional<std::string> HostHeaderHost(std::string_view host_header);

}  // namespace korvane::app
