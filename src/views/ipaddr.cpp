/*
 * Parses address and CIDR texts through inet_pton into IPAddr and IPNetwork, and tests membership.
 * parseIPAddr folds the IPv4-mapped IPv6 form into a plain IPv4 address. parseIPNetwork masks the
 * host bits with clearHostBits so that equal networks compare byte for byte. networkContains masks
 * the address the same way and compares it with the base.
 */
#include "views/ipaddr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qb::views {

namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<uint8_t, 16>& b) { return std::memcmp(b.data(), kMappedPrefix, 12) == 0; }

// The IPv4 address inside an IPv4-mapped IPv6 address.
IPAddr unmap(const std::array<uint8_t, 16>& b) {
  IPAddr a;
  a.v4 = true;
  std::memcpy(a.bytes.data(), b.data() + 12, 4);
  return a;
}

// Clears every bit after the first bits ones.
void clearHostBits(std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < 16; ++i) {
    // keep is how many prefix bits fall in byte i. Example with bits 20: bytes 0 and 1 are
    // untouched, byte 2 has keep 4 and is masked with 0xf0, and later bytes are zeroed.
    int keep = bits - 8 * i;
    if (keep >= 8) continue;
    b[i] = keep <= 0 ? 0 : static_cast<uint8_t>(b[i] & (0xff << (8 - keep)));
  }
}

std::optional<int> parsePrefixLength(std::string_view s) {
  // At most three digits, enough for 128. A leading zero is refused ("08"), but "0" alone is
  // accepted.
  if (s.empty() || s.size() > 3) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<IPAddr> parseIPAddr(std::string_view text) {
  // A NUL would end the C string handed to inet_pton early, so anything after it would go
  // unchecked.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  IPAddr a;
  std::string host(text);
  // Text without a colon is taken as IPv4, so a '%' there makes inet_pton fail.
  if (host.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
    a.v4 = true;
    return a;
  }
  // The zone is split off before inet_pton sees the text; a trailing '%' with nothing after it is
  // refused.
  if (auto pct = host.find('%'); pct != std::string::npos) {
    a.zone = host.substr(pct + 1);
    host.resize(pct);
    if (a.zone.empty()) return std::nullopt;
  }
  if (inet_pton(AF_INET6, host.c_str(), a.bytes.data()) != 1) return std::nullopt;
  // The unmapped address carries no zone.
  if (isMapped(a.bytes)) return unmap(a.bytes);
  return a;
}

std::optional<IPNetwork> parseIPNetwork(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, slash);
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  auto bits = parsePrefixLength(text.substr(slash + 1));
  if (!bits) return std::nullopt;

  IPNetwork net;
  std::string h(host);
  if (h.empty() || h.find('\0') != std::string::npos) return std::nullopt;
  if (h.find(':') == std::string::npos) {
    // The length is checked against the family's size before parsing the address.
    if (*bits > 32 || inet_pton(AF_INET, h.c_str(), net.base.bytes.data()) != 1) return std::nullopt;
    net.base.v4 = true;
    net.bits = *bits;
  } else {
    // A prefix written in IPv6 is an IPv6 network, the IPv4-mapped form
    // included: no IPv4 address falls into it.
    if (*bits > 128 || inet_pton(AF_INET6, h.c_str(), net.base.bytes.data()) != 1) return std::nullopt;
    net.bits = *bits;
  }
  clearHostBits(net.base.bytes, net.bits);
  return net;
}

bool networkContains(const IPNetwork& net, const IPAddr& addr) {
  // Differing families never match, even for a mapped-form network.
  if (net.base.v4 != addr.v4) return false;
  std::array<uint8_t, 16> b = addr.bytes;
  clearHostBits(b, net.bits);
  return b == net.base.bytes;
}

}  // namespace qb::views
