// The router's configured interfaces as the WAN view sees them, and the
// attribution of gateway addresses to interfaces.
//
// Everything here works on inputs already read (the interfaces
// configuration tree, the parsed route table, the parsed live interface
// details): nothing reads the router, fails or logs. Results that hold
// configuration nodes refer into the tree they were read from, which must
// outlive them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "views/ipaddr.hpp"
#include "views/parse.hpp"
#include "views/wan.hpp"

namespace qb::views {

// One configured interface.
struct wanIface {
  std::string kind;  // the node it stands under: ethernet, pppoe, wireguard...
  std::string name;  // a VLAN sub-interface as parent.vlan (eth0.10)
  CfgNode cfg;       // its own node; for a sub-interface the node under "vif"
};

// Every interface of the interfaces tree (the none node gives none), each
// followed by its "vif" sub-interfaces, the whole list sorted by name as
// byte strings.
std::vector<wanIface> listConfiguredInterfaces(const CfgNode& interfaces);

// "pppoe" for the kind pppoe; else "dhcp" when an address is exactly dhcp;
// else "static" with any address (dhcpv6 included), "none" without.
std::string addressing(const wanIface& iface);

// Whether the interface's own PPPoE or DHCP client installs a default route
// (it does unless told no-default-route).
bool installsDefaultRoute(const wanIface& iface);

// The distance of that client's default route and the configuration key it
// comes from: DHCP 210 by default ("dhcp-options default-route-distance"),
// PPPoE 1 ("default-route-distance"); {0, ""} for other interfaces. Given
// whether or not the client installs the route.
std::pair<int64_t, std::string> defaultRouteDistance(const wanIface& iface);

// Names the interface through which a gateway is reached (empty when none),
// given the interface a configuration entry named with it (empty when none).
using GatewayResolver = std::function<std::string(std::string_view gateway, std::string_view iface)>;

// The gateway attribution of one WAN view build, bound to its route table
// (all routes, in table order), its configured interfaces and its live
// details. Keeps references to all three, which must outlive it; the
// configured and live networks are parsed once, at construction.
class GatewayAttribution {
 public:
  GatewayAttribution(const std::vector<Route>& routes, const std::vector<wanIface>& ifaces,
                     const std::vector<InterfaceDetail>& details);

  // First rule that gives a name wins:
  //  1. a non-empty iface is returned unchanged;
  //  2. the interface of the first route whose via is exactly the gateway;
  //  3. a gateway that is not an address gives "";
  //  4. the first configured interface (list order, then address order) one
  //     of whose addresses in CIDR notation holds the gateway;
  //  5. the first live interface (name order) one of whose addresses does;
  //  6. "".
  // A gateway with a zone (fe80::1%eth1) is looked for in the networks of
  // the interface that its zone names only.
  std::string interfaceForGateway(std::string_view gateway, std::string_view iface) const;

  // This object as a resolver; the object must outlive it.
  GatewayResolver resolver() const;

 private:
  struct Network {
    const std::string* iface;
    IPNetwork net;
  };
  std::string firstHolding(const std::vector<Network>& nets, const IPAddr& gw) const;

  const std::vector<Route>& routes_;
  std::vector<Network> configured_;  // list order, then address order
  std::vector<Network> live_;        // detail order, then address order
};

}  // namespace qb::views
