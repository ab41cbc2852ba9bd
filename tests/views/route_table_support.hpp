// A generated route listing in the layout of "show ip route", shared by the
// route parser's tests and its benchmark.
#pragma once

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace qbtest {

// The codes legend, then routes of every common kind (connected, static,
// BGP with and without a resolved next hop, OSPF with a second next hop on
// an indented line, kernel onlink, local, an inactive one), in turn.
inline std::string generatedRouteTable(int routes) {
  std::string table =
      "Codes: K - kernel route, C - connected, L - local, S - static,\n"
      "       R - RIP, O - OSPF, I - IS-IS, B - BGP, E - EIGRP, N - NHRP,\n"
      "       T - Table, v - VNC, V - VNC-Direct, A - Babel, F - PBR,\n"
      "       f - OpenFabric, t - Table-Direct,\n"
      "       > - selected route, * - FIB route, q - queued, r - rejected, b - backup\n"
      "       t - trapped, o - offload failure\n"
      "\n";
  table.reserve(table.size() + static_cast<size_t>(routes) * 70);
  for (int i = 0; i < routes; ++i) {
    int a = (i >> 16) & 0xff, b = (i >> 8) & 0xff, c = i & 0xff;
    switch (i % 8) {
      case 0:
        table += fmt::format("C>* 10.{}.{}.0/24 is directly connected, eth{}, 01:02:{:02}\n", a, b, c % 8, c % 60);
        break;
      case 1:
        table += fmt::format("S>* 172.{}.{}.0/24 [1/0] via 10.0.{}.1, eth0, weight 1, 2d03h{:02}m\n", a, b, c, c % 60);
        break;
      case 2:
        table += fmt::format("B>* 100.{}.{}.0/22 [20/0] via 192.0.2.{}, eth1, weight 1, 1w2d03h\n", a, b, c);
        break;
      case 3:
        table += fmt::format("O>* 10.{}.{}.{}/32 [110/20] via 10.255.0.1, eth2, weight 1, 00:{:02}:10\n", a, b, c,
                             c % 60);
        table += "  *                      via 10.255.0.2, eth3, weight 1, 00:10:10\n";
        break;
      case 4:
        table += fmt::format("B   198.{}.{}.0/24 [200/0] via 203.0.113.{} (recursive), weight 1, 3d01h\n", a, b, c);
        break;
      case 5:
        table += fmt::format("K>* 0.{}.{}.0/24 [0/0] via 10.0.0.1, eth4 onlink, 00:00:{:02}\n", a, b, c % 60);
        break;
      case 6: table += fmt::format("L>* 10.{}.{}.1/32 is directly connected, eth5, 05:06:07\n", a, b); break;
      default:
        table += fmt::format("O   10.{}.{}.0/24 [110/10] is directly connected, eth6 inactive, weight 1, 1d00h\n", a,
                             b);
        break;
    }
  }
  return table;
}

}  // namespace qbtest
