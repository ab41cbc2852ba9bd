/*
 * Flattens the interfaces configuration tree into one list sorted by name, classifies each entry's
 * addressing, and works out whether and at what distance its DHCP or PPPoE client installs a
 * default route. GatewayAttribution maps a gateway to an interface name: first by an explicit
 * name, then by route next hops, then by the configured networks, then by the live networks. It
 * parses the configured and live networks once, at construction. It keeps pointers to names inside
 * the interface and detail vectors, so those vectors must not be resized or destroyed while it
 * lives.
 */
#include "views/wan_ifaces.hpp"

#include <algorithm>

namespace qb::views {

std::vector<wanIface> listConfiguredInterfaces(const CfgNode& interfaces) {
  std::vector<wanIface> out;
  for (const std::string& kind : cfgKeys(interfaces)) {
    CfgNode names = cfgMap(interfaces[kind]);
    for (const std::string& name : cfgKeys(names)) {
      CfgNode cfg = cfgMap(names[name]);
      // The parent is pushed before its VLAN children; each child is named parent.vlan and carries
      // only its own vif node.
      out.push_back({kind, name, cfg});
      CfgNode vifs = cfgMap(cfg["vif"]);
      for (const std::string& vlan : cfgKeys(vifs)) out.push_back({kind, name + "." + vlan, cfgMap(vifs[vlan])});
    }
  }
  // Byte order puts eth0.10 right after eth0 ('.' sorts below digits) but eth10 before eth2. Being
  // stable, the sort keeps a name found under two kinds in cfgKeys order of the kinds.
  std::stable_sort(out.begin(), out.end(), [](const wanIface& a, const wanIface& b) { return a.name < b.name; });
  return out;
}

std::string addressing(const wanIface& iface) {
  if (iface.kind == "pppoe") return "pppoe";
  std::vector<std::string> addrs = cfgStrings(iface.cfg["address"]);
  // The dhcp check comes before the emptiness test, so an interface listing both dhcp and a static
  // address reads as dhcp; only an exact "dhcp" entry counts.
  if (std::find(addrs.begin(), addrs.end(), "dhcp") != addrs.end()) return "dhcp";
  return addrs.empty() ? "none" : "static";
}

bool installsDefaultRoute(const wanIface& iface) {
  std::string how = addressing(iface);
  // The PPPoE flag sits on the interface node itself, the DHCP flag under dhcp-options; static and
  // unaddressed interfaces have no client and give false.
  if (how == "pppoe") return !cfgHas(iface.cfg, "no-default-route");
  if (how == "dhcp") return !cfgHas(cfgMap(iface.cfg["dhcp-options"]), "no-default-route");
  return false;
}

std::pair<int64_t, std::string> defaultRouteDistance(const wanIface& iface) {
  std::string how = addressing(iface);
  if (how == "dhcp") {
    // 210 and 1 are the defaults used when the key is absent; the pair is returned even when the
    // client is told no-default-route.
    return {cfgInt(cfgMap(iface.cfg["dhcp-options"])["default-route-distance"], 210),
            "dhcp-options default-route-distance"};
  }
  if (how == "pppoe") return {cfgInt(iface.cfg["default-route-distance"], 1), "default-route-distance"};
  return {0, ""};
}

GatewayAttribution::GatewayAttribution(const std::vector<Route>& routes, const std::vector<wanIface>& ifaces,
                                       const std::vector<InterfaceDetail>& details)
    : routes_(routes) {
  for (const wanIface& i : ifaces) {
    for (const std::string& a : cfgStrings(i.cfg["address"])) {
      // Entries that do not parse as networks, such as dhcp, are skipped; the stored name pointer
      // refers into the caller's ifaces vector.
      if (auto net = parseIPNetwork(a)) configured_.push_back({&i.name, *net});
    }
  }
  for (const InterfaceDetail& d : details) {
    for (const std::string& a : d.addresses) {
      if (auto net = parseIPNetwork(a)) live_.push_back({&d.name, *net});
    }
  }
}

std::string GatewayAttribution::firstHolding(const std::vector<Network>& nets, const IPAddr& gw) const {
  for (const Network& n : nets) {
    // A zoned gateway only matches networks of the interface its zone names.
    if (!gw.zone.empty() && *n.iface != gw.zone) continue;
    if (networkContains(n.net, gw)) return *n.iface;
  }
  return {};
}

std::string GatewayAttribution::interfaceForGateway(std::string_view gateway, std::string_view iface) const {
  if (!iface.empty()) return std::string(iface);
  // An empty gateway would otherwise match every route that has no next hop.
  if (gateway.empty()) return {};
  for (const Route& r : routes_) {
    // The match is by exact string, so a differently written form of the same address does not
    // match here; routes with no interface are passed over.
    if (r.via() == gateway && !r.interface().empty()) return std::string(r.interface());
  }
  auto gw = parseIPAddr(gateway);
  if (!gw) return {};
  if (std::string name = firstHolding(configured_, *gw); !name.empty()) return name;
  return firstHolding(live_, *gw);
}

GatewayResolver GatewayAttribution::resolver() const {
  // The lambda captures this, so calling it after the object is destroyed is undefined.
  return [this](std::string_view gateway, std::string_view iface) { return interfaceForGateway(gateway, iface); };
}

}  // namespace qb::views
