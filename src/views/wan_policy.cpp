/*
 * Reads the static routing tables, the route policies and the source NAT rules into view records,
 * and suggests the next free table and rule numbers. parsePolicy walks each numbered static table
 * through readTableRoutes, which calls the caller's resolver to name the interface the table's
 * default route leaves through. It then reads every route policy with its rules.
 * sourceNATByInterface keeps one enabled rule per outbound interface. Nothing outside the given
 * nodes is read.
 */
#include "views/wan_policy.hpp"

#include <algorithm>
#include <bitset>

#include "views/parse.hpp"

namespace qb::views {

namespace {

// Only this IPv4 prefix marks a table route as default when the uplink is picked.
constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

// The table's routes, and its uplink: the first non-empty attribution among
// its default-route entries in walk order.
void readTableRoutes(PolicyTable& t, const CfgNode& table, const GatewayResolver& resolve) {
  CfgNode routes = cfgMap(table["route"]);
  for (const std::string& prefix : cfgKeys(routes)) {
    CfgNode route = cfgMap(routes[prefix]);
    const bool isDefault = prefix == kDefaultRoute;
    // Only a default route's first non-empty name becomes the uplink; later names, even from later
    // prefixes, are ignored.
    auto attribute = [&](std::string name) {
      if (isDefault && t.uplink.empty()) t.uplink = std::move(name);
    };
    // Each entry appends a separate record carrying the prefix, so a prefix with a blackhole and
    // two next hops yields three records, and a prefix with none of these yields none.
    auto entry = [&]() -> PolicyTableRoute& {
      t.routes.emplace_back().prefix = prefix;
      return t.routes.back();
    };
    if (cfgHas(route, "blackhole")) entry().blackhole = true;
    CfgNode hops = cfgMap(route["next-hop"]);
    for (const std::string& gw : cfgKeys(hops)) {
      std::string iface = cfgLeaf(cfgMap(hops[gw])["interface"]);
      // The resolver runs only while no uplink is set; the record keeps the interface as
      // configured, possibly empty, not the resolved name.
      if (isDefault && t.uplink.empty()) attribute(resolve(gw, iface));
      PolicyTableRoute& e = entry();
      e.nextHop = gw;
      e.interface = std::move(iface);
    }
    for (const std::string& name : cfgStrings(route["dhcp-interface"])) {
      attribute(name);
      entry().dhcpInterface = name;
    }
    for (const std::string& name : cfgKeys(route["interface"])) {
      attribute(name);
      entry().interface = name;
    }
  }
}

// Multiples of ten are preferred: with 10 and 20 used the answer is 30. If all twenty multiples
// are taken, the first free number from 1 upward is used; 0 means the range is full. Index 0 of
// the bitset is never looked at.
int64_t firstFreeTable(const std::bitset<201>& used) {
  for (int n = 10; n <= 200; n += 10) {
    if (!used[n]) return n;
  }
  for (int n = 1; n <= 200; ++n) {
    if (!used[n]) return n;
  }
  return 0;
}

PolicyRule parsePolicyRule(const std::string& key, const CfgNode& rule) {
  PolicyRule r;
  // A key that is not a number gives rule 0.
  r.rule = parseInt64(key).value_or(0);
  r.description = cfgLeaf(rule["description"]);
  // 0 stands for no set table.
  r.table = cfgInt(cfgMap(rule["set"])["table"], 0);
  r.protocol = cfgLeaf(rule["protocol"]);
  r.source = parseWLBMatch(cfgMap(rule["source"]));
  r.destination = parseWLBMatch(cfgMap(rule["destination"]));
  r.disabled = cfgHas(rule, "disable");
  return r;
}

}  // namespace

PolicyView parsePolicy(const CfgNode& policy, const CfgNode& staticNode, const GatewayResolver& resolve) {
  PolicyView v;
  std::bitset<201> used;  // table numbers 1 to 200 in use
  CfgNode tables = cfgMap(staticNode["table"]);
  for (const std::string& key : cfgKeys(tables)) {
    auto n = parseInt64(key);
    // Non-numeric table keys are dropped entirely; numbers outside 1 to 200 are still listed but
    // reserve nothing.
    if (!n) continue;
    if (*n >= 1 && *n <= 200) used.set(static_cast<size_t>(*n));
    PolicyTable t;
    t.table = *n;
    readTableRoutes(t, cfgMap(tables[key]), resolve);
    v.tables.push_back(std::move(t));
  }
  v.nextTable = firstFreeTable(used);

  int64_t highest = 0;
  CfgNode routePolicies = cfgMap(policy["route"]);
  for (const std::string& name : cfgKeys(routePolicies)) {
    CfgNode p = cfgMap(routePolicies[name]);
    RoutePolicy rp;
    rp.name = name;
    rp.description = cfgLeaf(p["description"]);
    rp.interfaces = cfgStrings(p["interface"]);
    CfgNode rules = cfgMap(p["rule"]);
    for (const std::string& key : cfgKeys(rules)) {
      rp.rules.push_back(parsePolicyRule(key, cfgMap(rules[key])));
      // The highest rule is taken across all policies, not per policy.
      highest = std::max(highest, rp.rules.back().rule);
    }
    v.policies.push_back(std::move(rp));
  }
  // If every rule number is 0 or negative, highest stays 0 and 10 is suggested.
  v.nextRule = highest > 0 ? tenAfter(highest) : 10;
  return v;
}

SourceNATRules sourceNATByInterface(const CfgNode& nat) {
  SourceNATRules out;
  int64_t highest = 0;
  CfgNode rules = cfgMap(cfgMap(nat["source"])["rule"]);
  for (const std::string& key : cfgKeys(rules)) {
    // The highest number is taken before the disable and completeness checks, so skipped rules
    // still raise nextRule.
    if (auto n = parseInt64(key)) highest = std::max(highest, *n);
    CfgNode rule = cfgMap(rules[key]);
    if (cfgHas(rule, "disable")) continue;
    std::string iface = cfgLeaf(cfgMap(rule["outbound-interface"])["name"]);
    if (iface.empty()) continue;
    std::string translation = cfgLeaf(cfgMap(rule["translation"])["address"]);
    if (translation.empty()) continue;
    auto it = out.byInterface.find(iface);
    // The first usable rule claims the interface, and any later masquerade replaces it. For
    // example, with rules 100 (an address) and 110 (masquerade) on eth0, 110 is kept; a later rule
    // 120 with an address does not displace it. A still later masquerade would.
    if (it == out.byInterface.end() || translation == "masquerade") {
      out.byInterface[iface] = WANNat{key, std::move(translation)};
    }
  }
  // Below 100 the suggestion is fixed at 100, so low-numbered rules never pull it down.
  out.nextRule = highest < 100 ? 100 : tenAfter(highest);
  return out;
}

}  // namespace qb::views
