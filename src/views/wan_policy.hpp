// Readers of policy routing (static routing tables and route policies) and
// of the source NAT rules, for the WAN view.
//
// Pure functions: no state, no router calls, no errors. A missing or oddly
// shaped node reads as an empty one; every list follows cfgKeys order or the
// order of a multi-value. Records serialise with their keys in declared
// order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "views/wan.hpp"
#include "views/wan_balance.hpp"
#include "views/wan_ifaces.hpp"

namespace qb::views {

// One route entry of a table: a blackhole, a next hop (with the interface it
// names, if any), a DHCP interface or an interface.
struct PolicyTableRoute {
  std::string prefix;
  std::string nextHop;        // left out when empty
  std::string dhcpInterface;  // left out when empty
  std::string interface;      // left out when empty
  bool blackhole = false;     // left out when false
};

template <class J>
void to_json(J& j, const PolicyTableRoute& r) {
  j = J::object();
  j["prefix"] = r.prefix;
  if (!r.nextHop.empty()) j["next_hop"] = r.nextHop;
  if (!r.dhcpInterface.empty()) j["dhcp_interface"] = r.dhcpInterface;
  if (!r.interface.empty()) j["interface"] = r.interface;
  if (r.blackhole) j["blackhole"] = true;
}

struct PolicyTable {
  int64_t table = 0;
  std::vector<PolicyTableRoute> routes;
  std::string uplink;  // the interface its default route leaves through; left out when empty
};

template <class J>
void to_json(J& j, const PolicyTable& t) {
  j = J::object();
  j["table"] = t.table;
  j["routes"] = J::array();
  for (const auto& r : t.routes) j["routes"].push_back(r);
  if (!t.uplink.empty()) j["uplink"] = t.uplink;
}

struct PolicyRule {
  int64_t rule = 0;         // 0 when the key is not a number
  std::string description;  // left out when empty
  int64_t table = 0;        // left out when 0
  std::string protocol;     // left out when empty
  WLBMatch source;
  WLBMatch destination;
  bool disabled = false;  // left out when false
};

template <class J>
void to_json(J& j, const PolicyRule& r) {
  j = J::object();
  j["rule"] = r.rule;
  if (!r.description.empty()) j["description"] = r.description;
  if (r.table != 0) j["table"] = r.table;
  if (!r.protocol.empty()) j["protocol"] = r.protocol;
  j["source"] = r.source;
  j["destination"] = r.destination;
  if (r.disabled) j["disabled"] = true;
}

struct RoutePolicy {
  std::string name;
  std::string description;  // left out when empty
  std::vector<std::string> interfaces;
  std::vector<PolicyRule> rules;
};

template <class J>
void to_json(J& j, const RoutePolicy& p) {
  j = J::object();
  j["name"] = p.name;
  if (!p.description.empty()) j["description"] = p.description;
  j["interfaces"] = p.interfaces;
  j["rules"] = J::array();
  for (const auto& r : p.rules) j["rules"].push_back(r);
}

struct PolicyView {
  std::vector<PolicyTable> tables;
  std::vector<RoutePolicy> policies;
  int64_t nextTable = 10;  // 0 when every number from 1 to 200 is taken
  int64_t nextRule = 10;
};

template <class J>
void to_json(J& j, const PolicyView& v) {
  j = J::object();
  j["tables"] = J::array();
  for (const auto& t : v.tables) j["tables"].push_back(t);
  j["policies"] = J::array();
  for (const auto& p : v.policies) j["policies"].push_back(p);
  j["next_table"] = v.nextTable;
  j["next_rule"] = v.nextRule;
}

// The policy tree, the static node (the "static" child of the protocols
// tree) and the resolver that names the interface a table's default route
// leaves through. Table keys that are not numbers are skipped; the table
// suggested is the first free one of 10, 20, ..., 200, else of 1 to 200.
PolicyView parsePolicy(const CfgNode& policy, const CfgNode& staticNode, const GatewayResolver& resolve);

// The source NAT rule that leaves through one interface.
struct WANNat {
  std::string rule;         // the rule's key, unchanged
  std::string translation;  // its translation address ("masquerade", ...)
};

template <class J>
void to_json(J& j, const WANNat& n) {
  j = J::object();
  j["rule"] = n.rule;
  j["translation"] = n.translation;
}

struct SourceNATRules {
  // Per outbound interface: its last enabled masquerade rule in rule order,
  // else its first enabled rule with a translation address.
  std::map<std::string, WANNat> byInterface;
  // 100 while the highest rule number (disabled rules included) is below
  // 100, else that number plus 10.
  int64_t nextRule = 100;
};

// The nat tree.
SourceNATRules sourceNATByInterface(const CfgNode& nat);

}  // namespace qb::views
