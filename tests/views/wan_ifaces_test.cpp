/*
 * Tests the interface helpers. listConfiguredInterfaces flattens the interfaces tree into a
 * byte-sorted list, with each sub-interface right after its parent. The addressing helpers read
 * one interface node for its addressing, whether it installs a default route, and that route's
 * distance and source. GatewayAttribution maps a gateway address to an interface by checking, in
 * order, an explicit name, a route's via, configured networks and then live addresses. Each test
 * builds small JSON trees through cfgMap and checks the results case by case.
 */
#include "views/wan_ifaces.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace qb::views {
namespace {

using Strings = std::vector<std::string>;

Strings names(const std::vector<wanIface>& list) {
  Strings out;
  for (const auto& i : list) out.push_back(i.name);
  return out;
}

TEST(ListConfiguredInterfaces, SubInterfacesFollowTheirParentAndNamesSortAsBytes) {
  const json tree = json::parse(R"({
    "ethernet": {
      "eth2": {"address": "192.0.2.2/24"},
      "eth10": {},
      "eth0": {"address": "dhcp", "vif": {"20": {"address": "10.0.20.1/24"}, "10": {"description": "mgmt"}}},
      "eth1": {"vif-s": {"100": {}}}
    },
    "pppoe": {"pppoe0": {"source-interface": "eth0"}},
    "bonding": "not a node",
    "loopback": {"lo": {}},
    "dummy": ["dum0"]
  })");
  auto list = listConfiguredInterfaces(cfgMap(tree));
  // The names sort as bytes, so eth10 precedes eth2. vif children come right after their parent,
  // ordered 10 then 20. The vif-s child of eth1 and the group values that are not objects
  // (bonding, dummy) yield no entries.
  EXPECT_EQ(names(list), (Strings{"eth0", "eth0.10", "eth0.20", "eth1", "eth10", "eth2", "lo", "pppoe0"}));
  // list[1] is eth0.10. It takes its kind from the ethernet group of its parent.
  EXPECT_EQ(list[1].kind, "ethernet");
  // A sub-interface has its own node and inherits nothing from the parent.
  EXPECT_EQ(cfgLeaf(list[1].cfg["description"]), "mgmt");
  EXPECT_TRUE(list[1].cfg["address"].is_null());
  // list[7] is pppoe0, the last name in byte order.
  EXPECT_EQ(list[7].kind, "pppoe");

  EXPECT_TRUE(listConfiguredInterfaces(CfgNode()).empty());
  const json odd = json::parse(R"({"ethernet": "eth0", "bridge": ["br0"]})");
  // Groups that are a string or an array instead of an object are skipped, leaving nothing.
  EXPECT_TRUE(listConfiguredInterfaces(cfgMap(odd)).empty());
}

TEST(WanIface, AddressingDefaultRouteAndDistance) {
  struct Case {
    const char* what;
    const char* kind;
    const char* cfg;
    const char* addressing;
    bool installs;
    int64_t distance;
    const char* source;
  };
  // PPPoE defaults to distance 1 and DHCP to 210, and a distance that is not a number falls back
  // to that default. no-default-route stops the install but keeps the distance. For DHCP this
  // holds only inside dhcp-options. Only the exact word "dhcp" counts, anywhere in an address
  // list. Static and unaddressed interfaces give 0 with an empty source.
  const Case cases[] = {
      {"pppoe with addresses", "pppoe", R"({"address": "192.0.2.10/24", "authentication": {}})", "pppoe", true, 1,
       "default-route-distance"},
      {"pppoe no-default-route", "pppoe", R"({"no-default-route": {}, "default-route-distance": "5"})", "pppoe", false,
       5, "default-route-distance"},
      {"pppoe distance not a number", "pppoe", R"({"default-route-distance": "five"})", "pppoe", true, 1,
       "default-route-distance"},
      {"dhcp after a static address", "ethernet", R"({"address": ["192.0.2.10/24", "dhcp"]})", "dhcp", true, 210,
       "dhcp-options default-route-distance"},
      {"dhcp with its own distance", "ethernet",
       R"({"address": "dhcp", "dhcp-options": {"default-route-distance": "20"}})", "dhcp", true, 20,
       "dhcp-options default-route-distance"},
      {"dhcp no-default-route keeps its distance", "ethernet",
       R"({"address": "dhcp", "dhcp-options": {"no-default-route": {}}})", "dhcp", false, 210,
       "dhcp-options default-route-distance"},
      {"dhcp distance not a number", "ethernet",
       R"({"address": "dhcp", "dhcp-options": {"default-route-distance": "2x"}})", "dhcp", true, 210,
       "dhcp-options default-route-distance"},
      {"dhcp is exact", "ethernet", R"({"address": "DHCP"})", "static", false, 0, ""},
      {"dhcpv6 only", "ethernet", R"({"address": "dhcpv6"})", "static", false, 0, ""},
      {"static", "wireguard", R"({"address": "10.100.0.1/24"})", "static", false, 0, ""},
      {"no address", "ethernet", R"({"description": "spare"})", "none", false, 0, ""},
      {"no-default-route at the top does not count for dhcp", "ethernet",
       R"({"address": "dhcp", "no-default-route": {}})", "dhcp", true, 210, "dhcp-options default-route-distance"},
  };
  for (const auto& c : cases) {
    const json cfg = json::parse(c.cfg);
    wanIface i{c.kind, "x0", cfgMap(cfg)};
    EXPECT_EQ(addressing(i), c.addressing) << c.what;
    EXPECT_EQ(installsDefaultRoute(i), c.installs) << c.what;
    EXPECT_EQ(defaultRouteDistance(i), std::make_pair(c.distance, std::string(c.source))) << c.what;
  }
}

TEST(InterfaceForGateway, OrderOfPrecedence) {
  const json tree = json::parse(R"({
    "ethernet": {
      "eth0": {"address": ["dhcp", "192.0.2.10", "192.0.2.10/24"]},
      "eth1": {"address": "192.0.2.200/25", "vif": {"30": {"address": ["2001:db8:30::1/64", "fe80::1/64"]}}},
      "eth2": {"address": "198.51.100.2/30"},
      "eth3": {"address": "fe80::3/64"},
      "eth4": {"address": "::ffff:203.0.113.0/120"}
    }
  })");
  const auto ifaces = listConfiguredInterfaces(cfgMap(tree));
  // Parsed from the router's own listing.
  const std::vector<Route> routes = parseRoutes(
      "S>* 10.9.0.0/16 [1/0] via 198.51.100.1, eth2, weight 1, 00:10:00\n"
      "S>* 10.8.0.0/16 [1/0] via 192.0.2.1, eth9, weight 1, 00:10:00\n"
      "B>  10.7.0.0/16 [20/0] via 203.0.113.1 (recursive), weight 1, 00:10:00\n");
  ASSERT_EQ(routes.size(), 3u);
  // The recursive BGP route names no interface, so it can never attribute a gateway.
  ASSERT_EQ(routes[2].interface(), "");
  std::vector<InterfaceDetail> live(2);
  live[0].name = "ppp0";
  live[0].addresses = {"100.64.7.9/32", "100.64.0.0/10"};
  live[1].name = "wg0";
  live[1].addresses = {"10.100.0.1/24", "192.0.2.10/24"};
  GatewayAttribution attr(routes, ifaces, live);

  struct Case {
    const char* what;
    const char* gateway;
    const char* iface;
    const char* want;
  };
  const Case cases[] = {
      {"a named interface wins without any test", "not an address", "eth7", "eth7"},
      {"a named interface beats a route", "198.51.100.1", "eth0", "eth0"},
      {"a route's via beats a configured address that holds it", "192.0.2.1", "", "eth9"},
      {"a route of any prefix counts", "198.51.100.1", "", "eth2"},
      {"a route without interface is passed over", "203.0.113.1", "", ""},
      {"the first configured interface whose network holds it", "192.0.2.130", "", "eth0"},
      {"configured before live", "192.0.2.20", "", "eth0"},
      {"a sub-interface's address", "2001:db8:30::ffff", "", "eth1.30"},
      {"a live address when no configured one holds it", "100.127.0.1", "", "ppp0"},
      {"a live network with host bits set", "10.100.0.77", "", "wg0"},
      {"an IPv4-mapped gateway is IPv4", "::ffff:198.51.100.3", "", "eth2"},
      {"a mapped IPv6 prefix holds no IPv4 gateway", "203.0.113.254", "", ""},
      {"nor one in the mapped form", "::ffff:203.0.113.200", "", ""},
      {"an IPv6 gateway never falls into an IPv4 network", "::c633:6403", "", ""},
      {"a zone picks the interface it names", "fe80::99%eth3", "", "eth3"},
      {"without a zone the first link-local network wins", "fe80::99", "", "eth1.30"},
      {"a zone naming another interface matches nothing", "fe80::99%eth2", "", ""},
      {"the word dhcp", "dhcp", "", ""},
      {"a host name", "gw.example.net", "", ""},
      {"an address no network holds", "8.8.8.8", "", ""},
      {"an empty gateway matches no route", "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(attr.interfaceForGateway(c.gateway, c.iface), c.want) << c.what;
  // resolver() wraps the same lookup as a callable, giving the same answer as interfaceForGateway.
  EXPECT_EQ(attr.resolver()("192.0.2.130", ""), "eth0");
}

}  // namespace
}  // namespace qb::views
