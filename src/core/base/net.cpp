/*
 * Splits address texts at their last colon and checks brackets as splitHostPort describes;
 * isLoopback then tests the host by name or by the bytes inet_pton parses from it.
 */
#include "core/base/net.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qb {

std::optional<std::pair<std::string_view, std::string_view>> cutAtLastColon(std::string_view text) {
  size_t i = text.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  return std::make_pair(text.substr(0, i), text.substr(i + 1));
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  auto cut = cutAtLastColon(hp);
  if (!cut) return std::nullopt;
  const size_t i = cut->first.size();
  std::string_view host;
  size_t j = 0, k = 0;
  // For "[::1]:80" the last colon is at 5 and "]" at 4, so the host is "::1"; j and k move the
  // stray-bracket checks past the opening "[" and the closing "]".
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != i) return std::nullopt;  // no port, or "]" not followed by the last ":"
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = cut->first;
    // An unbracketed host that holds a colon, such as "::1:80", is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(host), std::string(cut->second));
}

bool isLoopback(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return false;
  const std::string& host = hp->first;
  if (host == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    // An IPv4-mapped address starts with ten zero bytes and two 0xff bytes; byte 12 is then the
    // first IPv4 octet.
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace qb
