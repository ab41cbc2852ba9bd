/*
 * Tests buildWANView end to end. Each test parses one configuration tree and splits it into the
 * subtrees that wanInputs carries. It adds route-listing text, live interface details and optional
 * daemon status or error text. The result is converted to ordered_json, and the tests check the
 * uplinks, their roles, distances, health, notes and warnings, the overall mode, the balancing and
 * policy sections, and the view-wide warnings. The small helpers keep each test down to its
 * configuration and the fields it checks.
 */
#include "views/wan_view.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace qb::views {
namespace {

using Strings = std::vector<std::string>;

// Builds live interface details from a name, a link state such as "UP" or "DOWN" and its live
// addresses.
InterfaceDetail detail(std::string name, std::string state, Strings addrs = {}) {
  InterfaceDetail d;
  d.name = std::move(name);
  d.state = std::move(state);
  d.addresses = std::move(addrs);
  return d;
}

// The inputs of one build: the configuration as one tree (its top-level
// nodes are the subtrees handed over), the route listing and live details.
wanInputs inputs(const char* config, const std::string& routes = "", std::vector<InterfaceDetail> details = {}) {
  const json cfg = json::parse(config);
  // A missing top-level key gives a null JSON value, so the builder sees that section exactly as
  // if the configuration lacked it.
  auto sub = [&](const char* key) { return cfg.contains(key) ? cfg[key] : json(); };
  wanInputs in;
  in.interfaces = sub("interfaces");
  in.protocols = sub("protocols");
  in.loadBalancing = sub("load-balancing");
  in.policy = sub("policy");
  in.nat = sub("nat");
  // The error and balancing-status fields stay at their defaults here. Tests that need them set
  // them on the returned inputs.
  in.routes = RouteListing(routes);
  in.details = std::move(details);
  return in;
}

// Key order is kept, which lets the full-view comparisons check the field order as well as the
// content.
ordered_json build(const wanInputs& in) { return ordered_json(buildWANView(in)); }

// Turns a JSON array of strings into a vector, so comparisons print readable lists.
Strings texts(const ordered_json& list) {
  Strings out;
  for (const auto& t : list) out.push_back(t.get<std::string>());
  return out;
}

// Finds an uplink by interface name. On a miss it records a non-fatal failure and returns a shared
// null value, so the test keeps running and the expectations that follow fail against that value.
const ordered_json& uplink(const ordered_json& view, const std::string& name) {
  for (const auto& u : view["uplinks"]) {
    if (u["interface"] == name) return u;
  }
  static const ordered_json none;
  ADD_FAILURE() << "no uplink " << name << " in " << view.dump();
  return none;
}

// Lists interface names in view order, which is the order in which the builder attributed the
// uplinks.
Strings uplinkNames(const ordered_json& view) {
  Strings out;
  for (const auto& u : view["uplinks"]) out.push_back(u["interface"]);
  return out;
}

// The tail of the per-uplink warning that follows "no source NAT rule leaves through <name>".
constexpr const char* kNoNATWarning = "; traffic sent this way keeps its private addresses";

// No default route comes from any source, so no uplinks result. Loopback and dummy interfaces are
// left out of the candidates, while the wireguard and unaddressed ethernet interfaces stay in.
// eth3, which has no address, is absent from lan_interfaces.
TEST(BuildWANView, NothingMakesAnUplink) {
  ordered_json v = build(inputs(R"({"interfaces": {
      "ethernet": {"eth0": {"address": "192.168.1.1/24", "description": "LAN"},
                   "eth1": {"address": "dhcp", "dhcp-options": {"no-default-route": {}}}, "eth3": {}},
      "loopback": {"lo": {}}, "dummy": {"dum0": {"address": "10.255.0.1/32"}},
      "wireguard": {"wg0": {"address": "10.100.0.1/24"}}}})",
                                "C>* 192.168.1.0/24 is directly connected, eth0, 00:01:00\n",
                                {detail("eth0", "UP"), detail("lo", "UNKNOWN")}));
  // With no uplinks, mode is "none" and failover is null. next_rule starts at 10 and nat_next_rule
  // at 100 when no rules exist. The route text is echoed under raw.
  const char* want =
      R"({"uplinks":[],"mode":"none","default_routes":[],"failover":null,)"
      R"("load_balancing":{"configured":false,"options":{"disable-source-nat":false,"enable-local-traffic":false,)"
      R"("flush-connections":false,"only-default-route":false,"sticky-connections":false},"health":[],"rules":[],)"
      R"("status":{},"next_rule":10},"policy":{"tables":[],"policies":[],"next_table":10,"next_rule":10},)"
      R"("nat_next_rule":100,"candidates":[)"
      R"({"interface":"eth0","kind":"ethernet","addresses":["192.168.1.1/24"],"link":"UP","description":"LAN"},)"
      R"({"interface":"eth1","kind":"ethernet","addresses":["dhcp"]},)"
      R"({"interface":"eth3","kind":"ethernet","addresses":[]},)"
      R"({"interface":"wg0","kind":"wireguard","addresses":["10.100.0.1/24"]}],)"
      R"("lan_interfaces":["eth0","eth1"],"warnings":[],)"
      R"("raw":{"routes":"C>* 192.168.1.0/24 is directly connected, eth0, 00:01:00\n"}})";
  EXPECT_EQ(v, ordered_json::parse(want));  // keys in this order too
}

// A DHCP client installs its own default route at distance 210. Its gateway comes from the kernel
// route on eth0, and its NAT rule is found through outbound-interface.
TEST(BuildWANView, OneDHCPClient) {
  ordered_json v = build(inputs(
      R"({"interfaces": {"ethernet": {"eth0": {"address": "dhcp", "description": "WAN1 fiber"}, "eth1": {"address": "192.168.10.1/24"}}},
          "nat": {"source": {"rule": {"100": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}}}}}})",
      "K>* 0.0.0.0/0 [210/0] via 203.0.113.1, eth0, 2d03h14m\n"
      "C>* 203.0.113.0/24 is directly connected, eth0, 2d03h14m\n",
      {detail("eth0", "UP", {"203.0.113.45/24"}), detail("eth1", "UP", {"192.168.10.1/24"})}));
  // Health is "unmonitored" because the uplink has neither a failover check nor a balancing block.
  const char* want =
      R"({"interface":"eth0","kind":"ethernet","description":"WAN1 fiber","addressing":"dhcp","addresses":["dhcp"],)"
      R"("live_addresses":["203.0.113.45/24"],"link":"UP","gateway":"203.0.113.1","distance":210,)"
      R"("distance_source":"dhcp-options default-route-distance","installs_default_route":true,"role":"primary",)"
      R"("sources":["dhcp"],"live":{"prefix":"0.0.0.0/0","protocol":"kernel","selected":true,"fib":true,)"
      R"("via":"203.0.113.1","interface":"eth0","distance":"210/0","uptime":"2d03h14m",)"
      R"("raw":"K>* 0.0.0.0/0 [210/0] via 203.0.113.1, eth0, 2d03h14m"},"active":true,"health":"unmonitored",)"
      R"("nat":{"rule":"100","translation":"masquerade"}})";
  ASSERT_EQ(v["uplinks"].size(), 1u);
  EXPECT_EQ(v["uplinks"][0], ordered_json::parse(want));
  EXPECT_EQ(v["mode"], "single");
  EXPECT_EQ(v["active"], "eth0");
  EXPECT_EQ(v["default_routes"].size(), 1u);
  EXPECT_EQ(texts(v["warnings"]), Strings{});
  // eth1 has a static address and no default route, so it is treated as LAN.
  EXPECT_EQ(texts(v["lan_interfaces"]), Strings{"eth1"});
  // The highest existing source NAT rule plus 10: 100 gives 110.
  EXPECT_EQ(v["nat_next_rule"], 110);

  // A single uplink never gets the NAT warning, even without NAT.
  ordered_json bare = build(inputs(R"({"interfaces": {"ethernet": {"eth0": {"address": "dhcp"}}}})"));
  EXPECT_FALSE(bare["uplinks"][0].contains("warnings"));
  EXPECT_EQ(bare["uplinks"][0]["health"], "unmonitored");
}

TEST(BuildWANView, TwoStaticRoutesAtOneDistanceAreMultipathNotFailover) {
  // Two static next-hops at the default distance of 1. With no live routes, neither is active.
  ordered_json v = build(inputs(
      R"({"interfaces": {"ethernet": {"eth0": {"address": "203.0.113.45/24"}, "eth1": {"address": "198.51.100.2/30"}}},
          "protocols": {"static": {"route": {"0.0.0.0/0": {"next-hop": {"203.0.113.1": {}, "198.51.100.1": {}}}}}}})"));
  // Keys in byte order: 198.51.100.1 (eth1) is found before 203.0.113.1 (eth0).
  EXPECT_EQ(uplinkNames(v), (Strings{"eth1", "eth0"}));
  // At equal distance the first one found is primary, and the mode becomes "distance".
  EXPECT_EQ(uplink(v, "eth1")["role"], "primary");
  EXPECT_EQ(uplink(v, "eth0")["role"], "backup");
  EXPECT_EQ(uplink(v, "eth0")["gateway"], "203.0.113.1");
  EXPECT_EQ(uplink(v, "eth0")["distance"], 1);
  EXPECT_EQ(uplink(v, "eth0")["distance_source"], "static route distance");
  EXPECT_EQ(uplink(v, "eth0")["sources"], ordered_json::array({"static-route"}));
  EXPECT_EQ(v["mode"], "distance");
  EXPECT_FALSE(v.contains("active"));
  EXPECT_EQ(texts(v["warnings"]),
            Strings{
                "eth1 and eth0 share distance 1: that is equal-cost multipath, not failover \u2014 give the backup a "
                "higher distance or add health checks"});
  // With more than one uplink and no NAT rules, each uplink gets the NAT warning.
  for (const char* name : {"eth0", "eth1"}) {
    EXPECT_EQ(texts(uplink(v, name)["warnings"]),
              Strings{std::string("no source NAT rule leaves through ") + name + kNoNATWarning});
  }
}

TEST(BuildWANView, AFailoverEntryOutranksALowerStaticDistance) {
  // The failover metric is 10 and the static distance is 1, yet the failover entry still ranks
  // first.
  ordered_json v = build(inputs(
      R"({"interfaces": {"ethernet": {"eth0": {"address": "203.0.113.45/24"}, "eth1": {"address": "198.51.100.2/30"}}},
          "protocols": {
            "static": {"route": {"0.0.0.0/0": {"interface": {"eth1": {}}}}},
            "failover": {"route": {"0.0.0.0/0": {"next-hop": {"203.0.113.1": {
              "check": {"target": {"1.1.1.1": {}}, "timeout": "5"}, "interface": "eth0", "metric": "10"}}},
              "10.0.0.0/8": {"next-hop": {"10.9.9.9": {"interface": "eth7"}}}}}},
          "nat": {"source": {"rule": {"10": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}},
                                      "20": {"outbound-interface": {"name": "eth1"}, "translation": {"address": "masquerade"}}}}}})",
      "K>* 0.0.0.0/0 [0/10] via 203.0.113.1, eth0, 00:05:10\n"
      "S   0.0.0.0/0 [1/0] is directly connected, eth1, weight 1, 00:05:10\n"));
  // eth1 comes from the static route and is listed before the failover uplink.
  EXPECT_EQ(uplinkNames(v), (Strings{"eth1", "eth0"}));
  const ordered_json& eth0 = uplink(v, "eth0");
  EXPECT_EQ(eth0["role"], "primary");
  EXPECT_EQ(eth0["distance"], 10);
  EXPECT_EQ(eth0["distance_source"], "failover metric");
  // "passing" comes from the installed kernel route via the failover gateway, which is the K>*
  // line.
  EXPECT_EQ(eth0["health"], "passing");
  // The failover block has the metric parsed as a number and the timeout kept as text. The check
  // type and policy are filled with "icmp" and "any-available" when unset.
  EXPECT_EQ(
      toJSON(eth0["failover"]),
      R"({"route":"0.0.0.0/0","key":"next-hop","value":"203.0.113.1","interface":"eth0","metric":10,)"
      R"("check":{"targets":["1.1.1.1"],"type":"icmp","timeout":"5","policy":"any-available"},"status":"installed"})");
  EXPECT_EQ(uplink(v, "eth1")["role"], "backup");
  // eth1 has no failover entry and no balance block, so it is unmonitored and also triggers the
  // health-check warning below.
  EXPECT_EQ(uplink(v, "eth1")["health"], "unmonitored");
  EXPECT_EQ(uplink(v, "eth1")["active"], false);
  EXPECT_EQ(v["mode"], "failover");
  EXPECT_EQ(v["active"], "eth0");
  EXPECT_EQ(texts(v["warnings"]),
            Strings{"eth1 has no health check; its route is never withdrawn when the path breaks"});
  // The "failover" node goes out as the router gave it, other prefixes included.
  EXPECT_TRUE(v["failover"]["route"].contains("10.0.0.0/8"));
}

// Each case gives a configuration, route text and a function that checks the built view.
TEST(BuildWANView, FailoverNotesAndWarnings) {
  struct Case {
    const char* what;
    const char* config;
    std::string routes;
    std::function<void(const ordered_json&)> check;
  };
  const Case cases[] = {
      {"a failover gateway that is also a static gateway",
       R"({"interfaces": {"ethernet": {"eth0": {"address": "203.0.113.45/24"}}},
           "protocols": {"static": {"route": {"0.0.0.0/0": {"next-hop": {"203.0.113.1": {"distance": "200"}}}}},
                         "failover": {"route": {"0.0.0.0/0": {"next-hop": {"203.0.113.1": {"check": {"target": {"1.1.1.1": {}}}}}}}}}})",
       "S>* 0.0.0.0/0 [200/0] via 203.0.113.1, eth0, weight 1, 00:01:00\n",
       [](const ordered_json& v) {
         const ordered_json& u = uplink(v, "eth0");
         EXPECT_EQ(texts(u["notes"]),
                   Strings{
                       "the static default route via 203.0.113.1 stays as the last resort: outranked by any installed "
                       "failover route, used only when every checked route is withdrawn"});
         EXPECT_EQ(u["sources"], ordered_json::array({"static-route", "failover"}));
         EXPECT_EQ(u["distance"], 1);                      // the failover metric replaces the static distance
         EXPECT_EQ(u["failover"]["status"], "withdrawn");  // only a kernel route counts as installed
         // A withdrawn failover route makes health "failing".
         EXPECT_EQ(u["health"], "failing");
       }},
      {"a failover entry on a DHCP client that installs its own route",
       R"({"interfaces": {"ethernet": {"eth0": {"address": "dhcp"}, "eth1": {"address": "dhcp", "dhcp-options": {"default-route-distance": "30"}}}},
           "protocols": {"failover": {"route": {"0.0.0.0/0": {"dhcp-interface": {
             "eth0": {"check": {"target": {"1.1.1.1": {}}}, "metric": "5"},
             "eth1": {"check": {"target": {"9.9.9.9": {}}}, "metric": "6"}}}}}},
           "nat": {"source": {"rule": {"1": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}},
                                       "2": {"outbound-interface": {"name": "eth1"}, "translation": {"address": "masquerade"}}}}}})",
       "K>* 0.0.0.0/0 [0/5] via 203.0.113.1, eth0, 00:01:00\n"
       "K   0.0.0.0/0 [0/6] via 100.64.0.1, eth1, 00:01:00\n",
       [](const ordered_json& v) {
         // The two notes differ only in the distance: eth0 uses the DHCP default of 210, and eth1
         // its configured 30.
         const std::string tail =
             ") stays as the last resort: outranked by any installed failover route, used only when every checked "
             "route is withdrawn";
         EXPECT_EQ(texts(uplink(v, "eth0")["notes"]),
                   Strings{"the dhcp client's own default route (distance 210" + tail});
         EXPECT_EQ(texts(uplink(v, "eth1")["notes"]),
                   Strings{"the dhcp client's own default route (distance 30" + tail});
         EXPECT_EQ(uplink(v, "eth0")["sources"], ordered_json::array({"dhcp", "failover"}));
         EXPECT_EQ(uplink(v, "eth0")["distance_source"], "failover metric");
         // Metric 5 beats 6, so eth0 is primary.
         EXPECT_EQ(uplink(v, "eth0")["role"], "primary");
         EXPECT_EQ(uplink(v, "eth1")["role"], "backup");
         // A dhcp-interface entry counts as installed by any kernel default route on it.
         EXPECT_EQ(uplink(v, "eth1")["failover"]["status"], "installed");
         EXPECT_EQ(uplink(v, "eth1")["active"], false);
         EXPECT_EQ(uplink(v, "eth0")["gateway"], "203.0.113.1");  // from its live route
         // Both uplinks have NAT rules and health checks, so there are no view warnings.
         EXPECT_EQ(texts(v["warnings"]), Strings{});
       }},
      {"a dhcp-interface entry on a client told no-default-route",
       R"({"interfaces": {"ethernet": {"eth0": {"address": "dhcp", "dhcp-options": {"no-default-route": {}}}}},
           "protocols": {"failover": {"route": {"0.0.0.0/0": {"dhcp-interface": {"eth0": {"check": {"target": {"1.1.1.1": {}}}}}}}}}})",
       "",
       [](const ordered_json& v) {
         const ordered_json& u = uplink(v, "eth0");
         EXPECT_EQ(texts(u["warnings"]),
                   Strings{
                       "dhcp-options no-default-route is set: on this platform the failover daemon then installs no "
                       "route for a dhcp-interface entry (verified on the bench); remove it and let the failover "
                       "metric rank the uplink"});
         // The client installs no route of its own, so there is no last-resort note, and "dhcp" is
         // absent from sources.
         EXPECT_FALSE(u.contains("notes"));
         EXPECT_EQ(u["sources"], ordered_json::array({"failover"}));
       }},
      {"a failover entry without check targets",
       R"({"interfaces": {"ethernet": {"eth0": {"address": "203.0.113.45/24"}}},
           "protocols": {"failover": {"route": {"0.0.0.0/0": {"next-hop": {"203.0.113.1": {}}}}}}})",
       "",
       [](const ordered_json& v) {
         EXPECT_EQ(texts(uplink(v, "eth0")["warnings"]),
                   Strings{"failover route has no check target; VyOS will refuse to commit it"});
         // With no metric set, the failover metric defaults to 1. A single uplink puts the mode at
         // "single".
         EXPECT_EQ(uplink(v, "eth0")["failover"]["metric"], 1);
         EXPECT_EQ(uplink(v, "eth0")["gateway"], "203.0.113.1");
         EXPECT_EQ(v["mode"], "single");
       }},
      {"gateways that no interface holds",
       R"({"interfaces": {"ethernet": {"eth0": {"address": "203.0.113.45/24"}}},
           "protocols": {"static": {"route": {"0.0.0.0/0": {"next-hop": {"192.0.2.1": {}, "192.0.2.9": {}}}}},
                         "failover": {"route": {"0.0.0.0/0": {"next-hop": {"198.51.100.1": {"check": {"target": {"1.1.1.1": {}}}}}}}}}})",
       "",
       [](const ordered_json& v) {
         // Gateways that sit in no interface subnet create no uplink. Each one produces a warning,
         // in key order.
         EXPECT_EQ(v["uplinks"], ordered_json::array());
         EXPECT_EQ(v["mode"], "none");
         EXPECT_EQ(
             texts(v["warnings"]),
             (Strings{
                 "static default route via 192.0.2.1 matches no interface address; it cannot be attributed to an uplink",
                 "static default route via 192.0.2.9 matches no interface address; it cannot be attributed to an uplink",
                 "failover route via 198.51.100.1 names no interface and matches none"}));
       }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE names the case in every failure raised inside check.
    SCOPED_TRACE(c.what);
    c.check(build(inputs(c.config, c.routes)));
  }
}

// Among the default routes on the uplink's own interface, a route in the FIB (*) outranks one that
// is only selected (>). Ties keep the first line, and the uplink is active only when its live
// route is both selected and in the FIB.
TEST(BuildWANView, LiveRouteByStanding) {
  const char* config = R"({"interfaces": {"ethernet": {"eth0": {"address": "dhcp"}}}})";
  struct Case {
    const char* what;
    std::string routes;
    std::string liveRaw;
    bool active;
  };
  const Case cases[] = {
      {"in the FIB beats selected only",
       "S>  0.0.0.0/0 [1/0] via 192.0.2.1, eth0, 00:01:00\nK * 0.0.0.0/0 [210/0] via 192.0.2.2, eth0, 00:01:00\n",
       "K * 0.0.0.0/0 [210/0] via 192.0.2.2, eth0, 00:01:00", false},
      {"equal standing keeps the first",
       "S   0.0.0.0/0 [1/0] via 192.0.2.1, eth0, 00:01:00\nK   0.0.0.0/0 [210/0] via 192.0.2.2, eth0, 00:01:00\n",
       "S   0.0.0.0/0 [1/0] via 192.0.2.1, eth0, 00:01:00", false},
      {"selected and in the FIB is active",
       "K * 0.0.0.0/0 [1/0] via 192.0.2.1, eth0, 00:01:00\nK>* 0.0.0.0/0 [210/0] via 192.0.2.2, eth0, 00:01:00\n",
       "K>* 0.0.0.0/0 [210/0] via 192.0.2.2, eth0, 00:01:00", true},
      {"a route on another interface is not its live route", "K>* 0.0.0.0/0 [210/0] via 192.0.2.2, eth1, 00:01:00\n",
       "", false},
  };
  for (const auto& c : cases) {
    ordered_json v = build(inputs(config, c.routes));
    const ordered_json& u = uplink(v, "eth0");
    // With no live route, there is no live block and no gateway, because the DHCP uplink has no
    // configured gateway.
    if (c.liveRaw.empty()) {
      EXPECT_FALSE(u.contains("live")) << c.what;
      EXPECT_FALSE(u.contains("gateway")) << c.what;
    } else {
      EXPECT_EQ(u["live"]["raw"], c.liveRaw) << c.what;
      EXPECT_EQ(u["gateway"], u["live"]["via"]) << c.what;  // an empty gateway takes the live via
    }
    EXPECT_EQ(u["active"], c.active) << c.what;
  }
}

TEST(BuildWANView, LoadBalancing) {
  const char* config = R"({
    "interfaces": {"ethernet": {"eth0": {"address": "dhcp"}, "eth1": {"address": "192.168.10.1/24"},
                                "eth2": {"address": "198.51.100.2/30"}, "eth3": {"address": "192.0.2.2/24"}}},
    "load-balancing": {"wan": {
      "interface-health": {
        "eth0": {"failure-count": "3", "nexthop": "dhcp", "success-count": "2",
                 "test": {"10": {"target": "1.1.1.1", "type": "ping"}, "20": {"type": "user-defined", "test-script": "/config/scripts/check", "ttl-limit": "5", "resp-time": "3"}}},
        "eth2": {"nexthop": "198.51.100.1", "test": {"10": {"target": "9.9.9.9"}}},
        "eth3": {"nexthop": "192.0.2.1"}
      },
      "rule": {"10": {"inbound-interface": "eth1", "interface": {"eth0": {"weight": "10"}, "eth2": {"weight": "1"}}, "protocol": "all"},
               "20": {"exclude": {}, "inbound-interface": "eth1", "interface": {"eth3": {}}}}
    }}
  })";
  // eth3 reports DOWN, which drives its "down" health and warning.
  wanInputs in = inputs(config, "", {detail("eth0", "UP"), detail("eth2", "UP"), detail("eth3", "DOWN")});
  // The daemon text is read in "Interface:" blocks. eth0 gives status and timing fields, and eth2
  // gives only "failed".
  in.balancingStatusText =
      "Interface:  eth0\n  Status:  active\n  Last Status Change:  Sun Dec 13 11:42:07 2026\n"
      "  +Test:  ping  Target: 1.1.1.1\n    Last Interface Success:  1s\n    Last Interface Failure:  2d1h ago\n"
      "    Interface Failures:  0\n\nInterface:  eth2\n  Status:  failed\n";
  ordered_json v = build(in);
  // dhcp on eth0 comes first (clients before balancing), then the health blocks in key order.
  EXPECT_EQ(uplinkNames(v), (Strings{"eth0", "eth2", "eth3"}));
  // Tests are listed by id with the fields each one sets. failure_count and success_count are
  // parsed to numbers, and the daemon fields are appended after them.
  EXPECT_EQ(toJSON(uplink(v, "eth0")["balance"]),
            R"({"nexthop":"dhcp","tests":[{"id":"10","type":"ping","target":"1.1.1.1"},)"
            R"({"id":"20","type":"user-defined","resp_time":"3","ttl_limit":"5","script":"/config/scripts/check"}],)"
            R"("failure_count":3,"success_count":2,"status":"active","last_change":"Sun Dec 13 11:42:07 2026",)"
            R"("last_success":"1s","last_failure":"2d1h ago","failures":"0"})");
  EXPECT_EQ(uplink(v, "eth0")["role"], "balanced");
  EXPECT_EQ(uplink(v, "eth0")["health"], "passing");
  EXPECT_FALSE(uplink(v, "eth0").contains("gateway"));  // "dhcp" is not a gateway
  EXPECT_EQ(uplink(v, "eth2")["role"], "balanced");
  EXPECT_EQ(uplink(v, "eth2")["health"], "failing");
  EXPECT_EQ(uplink(v, "eth2")["gateway"], "198.51.100.1");
  // failure_count is 1 when interface-health leaves it unset.
  EXPECT_EQ(uplink(v, "eth2")["balance"]["failure_count"], 1);
  // Only in an excluding rule: left to the ranking, which it has no distance for.
  EXPECT_EQ(uplink(v, "eth3")["role"], "unranked");
  // A DOWN link overrides the health to "down" and adds the warning.
  EXPECT_EQ(uplink(v, "eth3")["health"], "down");
  EXPECT_EQ(texts(uplink(v, "eth3")["warnings"]), Strings{"link is down"});
  EXPECT_EQ(v["mode"], "load-balancing");
  EXPECT_EQ(v["load_balancing"]["status"], ordered_json({{"eth0", "active"}, {"eth2", "failed"}}));
  EXPECT_EQ(v["raw"]["load_balancing"], in.balancingStatusText);
  // Balancing does source NAT itself: no NAT warnings.
  for (const auto& u : v["uplinks"]) EXPECT_EQ(toJSON(u).find("no source NAT"), std::string::npos);

  // The daemon does not report an interface: its health is unknown.
  wanInputs quiet = inputs(config);
  ordered_json q = build(quiet);
  EXPECT_EQ(uplink(q, "eth0")["health"], "unknown");
  EXPECT_FALSE(uplink(q, "eth0")["balance"].contains("status"));

  // With source NAT switched off in balancing, every uplink without a rule is warned about.
  wanInputs noNAT = inputs(config);
  // Adds the valueless disable-source-nat switch to the balancing subtree.
  noNAT.loadBalancing["wan"]["disable-source-nat"] = json::object();
  ordered_json n = build(noNAT);
  EXPECT_EQ(texts(uplink(n, "eth2")["warnings"]),
            Strings{"no source NAT rule leaves through eth2" + std::string(kNoNATWarning)});

  // The status read failed: the note ends up among the view warnings.
  wanInputs failed = inputs(config);
  // The trailing newline of the error text does not appear in the warning.
  failed.balancingStatusError = "VyOS API answered HTTP 400: Invalid command\n";
  EXPECT_EQ(texts(build(failed)["warnings"]),
            Strings{"WAN load-balancing is configured but the daemon has not reported (VyOS API answered HTTP 400: "
                    "Invalid command)"});
}

// A failover entry names eth9, which is not configured. eth1 has a static route but no address,
// eth0 is both in failover and balanced, and eth2 appears only through policy table 100.
TEST(BuildWANView, ModeRolesAndOddUplinks) {
  // Failover, balancing and policy routing together, and uplinks that are
  // not configured or have no address.
  const char* config = R"({
    "interfaces": {"ethernet": {"eth0": {"address": "203.0.113.45/24"}, "eth1": {"description": "no address"},
                                "eth2": {"address": "198.51.100.2/30"}}},
    "protocols": {
      "failover": {"route": {"0.0.0.0/0": {"dhcp-interface": {"eth9": {"check": {"target": {"1.1.1.1": {}}}, "metric": "2"}},
                                           "next-hop": {"203.0.113.1": {"check": {"target": {"1.1.1.1": {}}}, "interface": "eth0"}}}}},
      "static": {"route": {"0.0.0.0/0": {"interface": {"eth1": {"distance": "50"}}}},
                 "table": {"100": {"route": {"0.0.0.0/0": {"next-hop": {"198.51.100.1": {}}}}}}}
    },
    "load-balancing": {"wan": {"interface-health": {"eth0": {"nexthop": "203.0.113.1"}},
                               "rule": {"10": {"interface": {"eth0": {}}}}}},
    "nat": {"source": {"rule": {"10": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}}}}}
  })";
  ordered_json v = build(inputs(config, "C>* 198.51.100.0/30 is directly connected, eth2, 00:01:00\n"));
  // The static-route uplink comes first, and the uplink known only from the policy table comes
  // last.
  EXPECT_EQ(uplinkNames(v), (Strings{"eth1", "eth0", "eth9", "eth2"}));
  EXPECT_EQ(v["mode"], "mixed");

  const ordered_json& eth9 = uplink(v, "eth9");  // named by a failover entry, not configured
  EXPECT_FALSE(eth9.contains("kind"));
  EXPECT_EQ(eth9["addressing"], "unknown");
  EXPECT_EQ(eth9["installs_default_route"], false);
  EXPECT_EQ(eth9["addresses"], ordered_json::array());
  EXPECT_EQ(eth9["live_addresses"], ordered_json::array());
  EXPECT_EQ(eth9["role"], "primary");  // a failover entry outranks eth1's static route
  const ordered_json& eth1 = uplink(v, "eth1");
  EXPECT_EQ(eth1["addressing"], "unknown");
  EXPECT_EQ(eth1["kind"], "ethernet");
  EXPECT_EQ(eth1["description"], "no address");
  // eth1's static distance of 50 is outranked by the failover entries, so it is a backup.
  EXPECT_EQ(eth1["role"], "backup");
  // Being balanced takes precedence over eth0's failover entry.
  EXPECT_EQ(uplink(v, "eth0")["role"], "balanced");
  const ordered_json& eth2 = uplink(v, "eth2");  // known only from a policy table
  EXPECT_EQ(eth2["sources"], ordered_json::array({"policy-table"}));
  EXPECT_EQ(eth2["role"], "unranked");
  // An uplink known only from a policy table has distance 0 and no distance_source.
  EXPECT_EQ(eth2["distance"], 0);
  EXPECT_FALSE(eth2.contains("distance_source"));
  EXPECT_EQ(v["policy"]["tables"][0]["uplink"], "eth2");
  // Every configured ethernet interface is already an uplink, so there are no candidates left.
  EXPECT_EQ(v["candidates"], ordered_json::array());
  // eth1 and eth2 have neither a failover entry nor a balance block.
  EXPECT_EQ(texts(v["warnings"]),
            (Strings{"eth1 has no health check; its route is never withdrawn when the path breaks",
                     "eth2 has no health check; its route is never withdrawn when the path breaks"}));
}

TEST(BuildWANView, AnUnreadableRouteTable) {
  // Two failover next-hops with metrics 1 (the default) and 20. With no route table, roles still
  // follow the metrics while health and failover status become "unknown".
  wanInputs in = inputs(R"({
    "interfaces": {"ethernet": {"eth0": {"address": "203.0.113.45/24"}, "eth1": {"address": "198.51.100.2/30"}}},
    "protocols": {"failover": {"route": {"0.0.0.0/0": {"next-hop": {"203.0.113.1": {"check": {"target": {"1.1.1.1": {}}}, "interface": "eth0"},
                                                                     "198.51.100.1": {"check": {"target": {"9.9.9.9": {}}}, "interface": "eth1", "metric": "20"}}}}}},
    "nat": {"source": {"rule": {"10": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}},
                                "20": {"outbound-interface": {"name": "eth1"}, "translation": {"address": "masquerade"}}}}}
  })");
  in.routesError = "POST /show: Connection refused";
  ordered_json v = build(in);
  // The raw route text stays present but empty.
  EXPECT_EQ(v["raw"], ordered_json({{"routes", ""}}));
  EXPECT_EQ(v["routes_error"], "POST /show: Connection refused");
  EXPECT_EQ(v["default_routes"], ordered_json::array());
  for (const auto& u : v["uplinks"]) {
    EXPECT_EQ(u["failover"]["status"], "unknown");
    EXPECT_EQ(u["health"], "unknown");
  }
  EXPECT_EQ(uplink(v, "eth0")["role"], "primary");
  EXPECT_EQ(uplink(v, "eth1")["role"], "backup");
  EXPECT_EQ(texts(v["warnings"]),
            Strings{"the forwarding table could not be read (POST /show: Connection refused); health is unknown"});

  // Warning order: the route-table warning comes last but for the balancing note.
  in.loadBalancing = json::parse(R"({"wan": {"rule": {"10": {"interface": {"eth5": {}}}}}})");
  in.balancingStatusError = "timed out";
  in.protocols["static"] = json::parse(R"({"route": {"0.0.0.0/0": {"next-hop": {"192.0.2.1": {}}}}})");
  Strings w = texts(build(in)["warnings"]);
  ASSERT_EQ(w.size(), 3u);
  // rfind with position 0 checks that the warning starts with the given text.
  EXPECT_EQ(w[0].rfind("static default route via 192.0.2.1", 0), 0u);
  EXPECT_EQ(w[1].rfind("the forwarding table could not be read", 0), 0u);
  EXPECT_EQ(w[2], "WAN load-balancing is configured but the daemon has not reported (timed out)");
}

// Configurations with wrong types, empty keys and null sections must still produce an uplinks
// array in which no uplink has an empty interface name.
TEST(BuildWANView, ConfigurationOfOddShapesNeverFails) {
  for (const char* config : {
           R"({})",
           R"({"interfaces": "eth0", "protocols": [], "load-balancing": 7, "policy": null, "nat": true})",
           R"({"interfaces": {"ethernet": {"eth0": "dhcp"}}, "protocols": {"static": {"route": {"0.0.0.0/0": "x"}},
               "failover": {"route": {"0.0.0.0/0": {"next-hop": ["a"], "dhcp-interface": {"": {}}}}}}})",
           R"({"protocols": {"static": {"route": {"0.0.0.0/0": {"dhcp-interface": "", "interface": {"": {}},
               "next-hop": {"": {}}}}}}})",
       }) {
    ordered_json v = build(inputs(config));
    EXPECT_TRUE(v["uplinks"].is_array()) << config;
    for (const auto& u : v["uplinks"]) EXPECT_NE(u["interface"], "") << config;
  }
}

}  // namespace
}  // namespace qb::views
