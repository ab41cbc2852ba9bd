// Readers of the failover health checks and of WAN load balancing, for the
// WAN view.
//
// Pure functions: no state, no router calls, no errors. A missing or oddly
// shaped node reads as an empty one and yields the defaults stated below;
// every list follows cfgKeys order, so nothing depends on the order in
// which the router sent the keys. Records serialise with their keys in
// declared order; the two maps of WLBView as objects with ascending keys.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "views/wan.hpp"

namespace qb::views {

// The health check of one failover route entry.
struct WANCheck {
  std::vector<std::string> targets;  // keys of "target" (an object only)
  std::string type;                  // "icmp" when empty
  std::string port;                  // left out when empty
  std::string timeout;               // "10" when empty
  std::string policy;                // "any-available" when empty
};

template <class J>
void to_json(J& j, const WANCheck& c) {
  j = J::object();
  j["targets"] = c.targets;
  j["type"] = c.type;
  if (!c.port.empty()) j["port"] = c.port;
  j["timeout"] = c.timeout;
  j["policy"] = c.policy;
}

// The check node of a failover entry; the none node gives the defaults.
WANCheck parseWANCheck(const CfgNode& check);

// An address/port match of a balancing rule or a policy rule.
struct WLBMatch {
  std::string address;  // left out when empty
  std::string port;     // left out when empty
};

template <class J>
void to_json(J& j, const WLBMatch& m) {
  j = J::object();
  if (!m.address.empty()) j["address"] = m.address;
  if (!m.port.empty()) j["port"] = m.port;
}

// "address" and "port" of a match node.
WLBMatch parseWLBMatch(const CfgNode& match);

struct WLBMember {
  std::string name;
  int64_t weight = 1;  // an absent or non-integer weight is 1; "0" stays 0
};

template <class J>
void to_json(J& j, const WLBMember& m) {
  j = J::object();
  j["name"] = m.name;
  j["weight"] = m.weight;
}

struct WLBRule {
  std::string id;           // the rule's key, unchanged
  std::string description;  // left out when empty
  std::string inbound;      // always written
  std::vector<WLBMember> interfaces;
  bool failover = false;
  bool exclude = false;
  bool perPacket = false;
  std::string protocol;  // left out when empty
  WLBMatch source;
  WLBMatch destination;
};

template <class J>
void to_json(J& j, const WLBRule& r) {
  j = J::object();
  j["id"] = r.id;
  if (!r.description.empty()) j["description"] = r.description;
  j["inbound"] = r.inbound;
  j["interfaces"] = J::array();
  for (const auto& m : r.interfaces) j["interfaces"].push_back(m);
  j["failover"] = r.failover;
  j["exclude"] = r.exclude;
  j["per_packet"] = r.perPacket;
  if (!r.protocol.empty()) j["protocol"] = r.protocol;
  j["source"] = r.source;
  j["destination"] = r.destination;
}

// The WAN load-balancing configuration and the daemon's status.
struct WLBView {
  bool configured = false;
  // Always the five option names, each true when the wan node has it.
  std::map<std::string, bool> options;
  std::string hook;  // left out when empty
  std::vector<std::string> health;
  std::vector<WLBRule> rules;
  std::map<std::string, std::string> status;  // interface -> its "Status"
  std::string statusNote;                     // left out when empty
  int64_t nextRule = 10;
};

template <class J>
void to_json(J& j, const WLBView& v) {
  j = J::object();
  j["configured"] = v.configured;
  j["options"] = J::object();
  for (const auto& [k, on] : v.options) j["options"][k] = on;
  if (!v.hook.empty()) j["hook"] = v.hook;
  j["health"] = v.health;
  j["rules"] = J::array();
  for (const auto& r : v.rules) j["rules"].push_back(r);
  j["status"] = J::object();
  for (const auto& [k, s] : v.status) j["status"][k] = s;
  if (!v.statusNote.empty()) j["status_note"] = v.statusNote;
  j["next_rule"] = v.nextRule;
}

// The load-balancing daemon's status: interface name to its keys and values.
using WLBStatusTable = std::map<std::string, std::map<std::string, std::string>>;

// The wan node (the "wan" child of the load-balancing tree), the text of
// the daemon's status and the error text of that read (both empty when it
// was not made).
WLBView parseWLB(const CfgNode& wan, std::string_view statusText, std::string_view statusError);

// "Interface: name" lines open a section (a repeated name starts it anew);
// the "key: value" lines after it fill it, cut at their first colon and
// trimmed. Lines before the first section and lines without a colon or key
// are ignored.
WLBStatusTable parseWLBStatus(std::string_view text);

}  // namespace qb::views
