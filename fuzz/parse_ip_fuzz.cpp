// libFuzzer target: addresses and networks as the WAN view parses them. A
// network must contain its own base address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "views/ipaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto addr = qb::views::parseIPAddr(text);
  auto net = qb::views::parseIPNetwork(text);
  if (net && !qb::views::networkContains(*net, net->base)) std::abort();
  if (addr && net) (void)qb::views::networkContains(*net, *addr);
  return 0;
}
