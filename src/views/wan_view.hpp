// GET /api/wan: how the router reaches the outside world.
//
// handleWAN reads the configuration subtrees and op-mode texts through the
// router client's read cache and hands them to buildWANView, which reads
// nothing itself: a pure function from those inputs to the answer. An
// uplink is an interface that carries a default route 0.0.0.0/0 by any of
// the ways the router offers (a static route, the own route of a DHCP or
// PPPoE client, a failover route, a load-balancing health block, a policy
// table); the view ranks the uplinks, tells their health and source NAT,
// lists the interfaces that could become uplinks and explains what looks
// wrong. Only a failed read of the interfaces configuration fails the
// request (502); every other failed read degrades the answer.
//
// Nothing is kept between requests; each request builds its own view, so
// any number may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "views/parse.hpp"
#include "views/wan_balance.hpp"
#include "views/wan_ifaces.hpp"
#include "views/wan_policy.hpp"

namespace qb {
class VyOSClient;
}

namespace qb::views {

// What handleWAN gathers for one build. A configuration tree that is not an
// object (a failed read gives null) reads as the none node.
struct wanInputs {
  json interfaces;
  json protocols;
  json loadBalancing;
  json policy;
  json nat;
  RouteListing routes;                   // "ip route" and its routes; empty when the read failed
  std::string routesError;               // empty when the read succeeded
  std::vector<InterfaceDetail> details;  // the configured interfaces' live details
  std::string balancingStatusText;       // "wan-load-balance"; empty when not read or failed
  std::string balancingStatusError;      // empty when not read or succeeded
};

// A failover default-route entry tied to an uplink.
struct WANFailover {
  std::string route = "0.0.0.0/0";
  std::string key;        // "next-hop" or "dhcp-interface"
  std::string value;      // the gateway or the interface name
  std::string interface;  // left out when empty
  int64_t metric = 1;
  bool onlink = false;  // left out when false
  WANCheck check;
  std::string status = "unknown";  // "unknown", "withdrawn" or "installed"
};

template <class J>
void to_json(J& j, const WANFailover& f) {
  j = J::object();
  j["route"] = f.route;
  j["key"] = f.key;
  j["value"] = f.value;
  if (!f.interface.empty()) j["interface"] = f.interface;
  j["metric"] = f.metric;
  if (f.onlink) j["onlink"] = true;
  j["check"] = f.check;
  j["status"] = f.status;
}

struct WANBalanceTest {
  std::string id;
  std::string type;  // "ping" when empty
  std::string target;
  std::string respTime;
  std::string ttlLimit;
  std::string script;
};

template <class J>
void to_json(J& j, const WANBalanceTest& t) {
  j = J::object();
  j["id"] = t.id;
  j["type"] = t.type;
  if (!t.target.empty()) j["target"] = t.target;
  if (!t.respTime.empty()) j["resp_time"] = t.respTime;
  if (!t.ttlLimit.empty()) j["ttl_limit"] = t.ttlLimit;
  if (!t.script.empty()) j["script"] = t.script;
}

// The load-balancing health block of one uplink, with the daemon's report.
struct WANBalance {
  std::string nexthop;
  std::vector<WANBalanceTest> tests;
  int64_t failureCount = 1;
  int64_t successCount = 1;
  std::string status;  // the daemon's fields: each left out when empty
  std::string lastChange;
  std::string lastSuccess;
  std::string lastFailure;
  std::string failures;
};

template <class J>
void to_json(J& j, const WANBalance& b) {
  j = J::object();
  j["nexthop"] = b.nexthop;
  j["tests"] = J::array();
  for (const auto& t : b.tests) j["tests"].push_back(t);
  j["failure_count"] = b.failureCount;
  j["success_count"] = b.successCount;
  if (!b.status.empty()) j["status"] = b.status;
  if (!b.lastChange.empty()) j["last_change"] = b.lastChange;
  if (!b.lastSuccess.empty()) j["last_success"] = b.lastSuccess;
  if (!b.lastFailure.empty()) j["last_failure"] = b.lastFailure;
  if (!b.failures.empty()) j["failures"] = b.failures;
}

struct Uplink {
  std::string interface;
  std::string kind;         // left out when empty (not configured)
  std::string description;  // left out when empty
  std::string addressing = "unknown";
  std::vector<std::string> addresses;
  std::vector<std::string> liveAddresses;
  std::string link;     // left out when empty
  std::string gateway;  // left out when empty
  int64_t distance = 0;
  std::string distanceSource;  // left out when empty
  bool installsDefaultRoute = false;
  std::string role;  // "primary", "backup", "balanced" or "unranked"
  std::vector<std::string> sources;
  std::optional<Route> live;
  bool active = false;
  std::string health;  // "down", "unknown", "passing", "failing" or "unmonitored"
  std::optional<WANFailover> failover;
  std::optional<WANBalance> balance;
  std::optional<WANNat> nat;
  std::vector<std::string> warnings;  // left out when empty
  std::vector<std::string> notes;     // left out when empty
};

template <class J>
void to_json(J& j, const Uplink& u) {
  j = J::object();
  j["interface"] = u.interface;
  if (!u.kind.empty()) j["kind"] = u.kind;
  if (!u.description.empty()) j["description"] = u.description;
  j["addressing"] = u.addressing;
  j["addresses"] = u.addresses;
  j["live_addresses"] = u.liveAddresses;
  if (!u.link.empty()) j["link"] = u.link;
  if (!u.gateway.empty()) j["gateway"] = u.gateway;
  j["distance"] = u.distance;
  if (!u.distanceSource.empty()) j["distance_source"] = u.distanceSource;
  j["installs_default_route"] = u.installsDefaultRoute;
  j["role"] = u.role;
  j["sources"] = u.sources;
  if (u.live) j["live"] = *u.live;
  j["active"] = u.active;
  j["health"] = u.health;
  if (u.failover) j["failover"] = *u.failover;
  if (u.balance) j["balance"] = *u.balance;
  if (u.nat) j["nat"] = *u.nat;
  if (!u.warnings.empty()) j["warnings"] = u.warnings;
  if (!u.notes.empty()) j["notes"] = u.notes;
}

// A configured interface that is not an uplink and could become one.
struct WANCandidate {
  std::string interface;
  std::string kind;
  std::vector<std::string> addresses;
  std::string link;         // left out when empty
  std::string description;  // left out when empty
};

template <class J>
void to_json(J& j, const WANCandidate& c) {
  j = J::object();
  j["interface"] = c.interface;
  j["kind"] = c.kind;
  j["addresses"] = c.addresses;
  if (!c.link.empty()) j["link"] = c.link;
  if (!c.description.empty()) j["description"] = c.description;
}

struct WANView {
  std::vector<Uplink> uplinks;  // discovery order
  std::string mode;             // "none", "single", "mixed", "failover", "load-balancing" or "distance"
  std::string active;           // left out when empty
  std::vector<Route> defaultRoutes;
  json failover;  // the protocols tree's "failover" node unchanged, or null
  WLBView loadBalancing;
  PolicyView policy;
  int64_t natNextRule = 100;
  std::vector<WANCandidate> candidates;
  std::vector<std::string> lanInterfaces;
  std::vector<std::string> warnings;
  std::string routesError;  // left out when empty
  // The route text as read, shared with the read cache; always written.
  std::shared_ptr<const std::string> rawRoutes;
  std::string rawLoadBalancing;  // left out when empty
};

template <class J>
void to_json(J& j, const WANView& v) {
  j = J::object();
  j["uplinks"] = J::array();
  for (const auto& u : v.uplinks) j["uplinks"].push_back(u);
  j["mode"] = v.mode;
  if (!v.active.empty()) j["active"] = v.active;
  j["default_routes"] = J::array();
  for (const auto& r : v.defaultRoutes) j["default_routes"].push_back(r);
  j["failover"] = J(v.failover);
  j["load_balancing"] = v.loadBalancing;
  j["policy"] = v.policy;
  j["nat_next_rule"] = v.natNextRule;
  j["candidates"] = J::array();
  for (const auto& c : v.candidates) j["candidates"].push_back(c);
  j["lan_interfaces"] = v.lanInterfaces;
  j["warnings"] = v.warnings;
  if (!v.routesError.empty()) j["routes_error"] = v.routesError;
  // A free-form object, its keys ascending (put in that order); the route
  // text goes into the tree once.
  J raw = J::object();
  if (!v.rawLoadBalancing.empty()) raw["load_balancing"] = v.rawLoadBalancing;
  raw["routes"] = v.rawRoutes ? *v.rawRoutes : std::string();
  j["raw"] = std::move(raw);
}

// 3 for a route selected and in the forwarding table, 2 for one only in the
// forwarding table, 1 otherwise.
int standing(const Route& r);

// True when load balancing is configured and does its own source NAT.
bool wlbDoesNAT(const WLBView& lb);

// The view of the gathered inputs. Its routes view the text of in.routes: the
// view lives no longer than the inputs' route listing (or a copy of it).
WANView buildWANView(const wanInputs& in);

// GET /api/wan (viewer). Reads through the client's read cache, in this
// order: the interfaces configuration (a failure answers 502 "interfaces:
// ..." and reads nothing else), protocols, load-balancing, policy, nat, the
// route table, the interface details, and the load-balancing daemon's
// status only when load balancing is configured.
void handleWAN(VyOSClient& client, http::ResponseWriter& w, http::Request& r);

}  // namespace qb::views
