// IP address literals: strict parsing of a bare address ("10.10.0.5", "fd00::1") or
// of an address with a prefix length ("10.10.0.5/24"), their canonical text, and
// network membership. Values from parameters that land in a tool's file or command
// line are checked with these before anything changes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelpo::core {

// IPAddr is an IPv4 or IPv6 address; IPv4 uses the first 4 bytes.
struct IPAddr {
  bool V4 = true;
  std::array<unsigned char, 16> Bytes{};

  unsigned Bits() const { return V4 ? 32 : 128; }
  bool operator==(const IPAddr&) const = default;
};

// IPPrefix is an address with a prefix length, as an interface address is written.
struct IPPrefix {
  IPAddr Addr;
  unsigned Length = 0;
};

// ParseIP accepts a bare address only: dotted decimal with four parts, or IPv6 text
// without brackets or zone. Host names, prefixes and ports are refused.
std::optional<IPAddr> ParseIP(std::string_view text);

// ParseIPPrefix accepts "ADDR/LEN" with LEN in decimal digits, at most the address's
// bit count.
std::optional<IPPrefix> ParseIPPrefix(std::string_view text);

// FormatIP is the canonical text: dotted decimal, or the RFC 5952 form for IPv6.
std::string FormatIP(const IPAddr& addr);

// PrefixContains reports whether addr lies in the network of prefix (same family).
bool PrefixContains(const IPPrefix& prefix, const IPAddr& addr);

// URLHost is the address as a URL's host: IPv6 in brackets, IPv4 as it is.
std::string URLHost(const IPAddr& addr);

}  // namespace kelpo::core
