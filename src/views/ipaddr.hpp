// IPv4 and IPv6 addresses and networks as the WAN view reads them from the
// router's configuration, route table and interface details.
//
// Parsing goes through the platform's inet_pton, so only the standard text
// forms are accepted: dotted quads without leading zeros, the IPv6 forms of
// RFC 4291 (an embedded dotted quad included). An IPv6 address may carry a
// zone ("fe80::1%eth0"); a network may not. An address in the IPv4-mapped
// form (::ffff:192.0.2.1) is the IPv4 address it maps, so it falls only
// into IPv4 networks; a network written in IPv6 (::ffff:192.0.2.0/120 too)
// is an IPv6 network and never holds an IPv4 address. Pure functions, no
// state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::views {

struct IPAddr {
  bool v4 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four bytes, the rest zero
  std::string zone;                 // IPv6 only; empty when none was written

  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// A network: its address with the host bits cleared, and the prefix length
// (0 to 32 for IPv4, 0 to 128 for IPv6).
struct IPNetwork {
  IPAddr base;
  int bits = 0;

  friend bool operator==(const IPNetwork&, const IPNetwork&) = default;
};

// The whole text as one address; nullopt for anything else (blanks, a
// prefix length, a host name, the word dhcp).
std::optional<IPAddr> parseIPAddr(std::string_view text);

// "address/length" (CIDR notation). Host bits may be set, as in an
// interface address (192.0.2.10/24 is the network 192.0.2.0/24). The length
// is decimal without sign or leading zeros. nullopt without a length, with a
// zone, or with a length beyond the family's size.
std::optional<IPNetwork> parseIPNetwork(std::string_view text);

// True when the address lies in the network; never across families. The
// address's zone is not looked at.
bool networkContains(const IPNetwork& net, const IPAddr& addr);

}  // namespace qb::views
