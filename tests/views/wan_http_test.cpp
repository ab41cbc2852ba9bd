// GET /api/wan end to end: the agent's handler chain on a loopback HTTP
// server, reading a router double.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/vyos/client.hpp"
#include "identity/login_support.hpp"
#include "router_double/router_double.hpp"
#include "views/wan_view.hpp"

namespace qb::views {
namespace {

using qbtest::Fault;
using Path = std::vector<std::string>;
using Strings = std::vector<std::string>;

// The client's error text for a router HTTP 500. The cases below expect it verbatim inside
// routes_error, warnings, the balancing status note and the 502 body.
constexpr const char* kHTTP500 = "VyOS API answered HTTP 500: An internal error occured. Check the logs for details.";

// Joins the words of a JSON path with single spaces, so ["ip", "route"] gives "ip route" and an
// empty array gives "". Each word must be a string, because get<std::string> throws on any other
// JSON type.
std::string joinWords(const json& path) {
  std::string out;
  for (const auto& w : path) {
    if (!out.empty()) out += ' ';
    out += w.get<std::string>();
  }
  return out;
}

// The interface detail text the router prints, with a link state of our choosing.
std::string linkText(const std::string& name, const std::string& state, const std::string& cidr) {
  return name + ": <BROADCAST,MULTICAST," + (state == "UP" ? "UP,LOWER_UP" : "") + "> mtu 1500 qdisc mq state " +
         state + " group default qlen 1000\n" + "    link/ether 00:f0:cb:00:00:99 brd ff:ff:ff:ff:ff:ff\n" +
         "    inet " + cidr + " brd 0.0.0.0 scope global " + name + "\n";
}

// Each test gets a running router double, an agent served over a frozen client aimed at it, and a
// viewer token that every get() uses.
class WANServerTest : public qb::testing::AgentFixture {
 protected:
  void SetUp() override {
    // The double must be listening before frozenClient() asks it for its URL.
    router_.start();
    // Both handles are assigned before the base SetUp runs, so the agent comes up on this client.
    agentClient_ = client_ = frozenClient();
    AgentFixture::SetUp();
    viewer_ = addToken("wan-viewer", RoleViewer);
  }
  void TearDown() override {
    // The agent is stopped first, and then the cache's background refreshes are awaited, so no
    // refresh is still talking to the router double when the fixture is destroyed.
    AgentFixture::TearDown();
    client_->cache().waitForRefreshes();
  }

  // A client with an empty read cache whose clock stands still, so that
  // nothing it caches goes stale however slowly a test runs.
  std::shared_ptr<VyOSClient> frozenClient() {
    VyOSClientSettings settings;
    // Captured once. Every call to settings.now returns this same instant, so cache lifetimes
    // never run out during a test.
    const auto frozen = readCache::Clock::now();
    settings.now = [frozen] { return frozen; };
    return newVyosClient(router_.url(), "test-key", settings);
  }
  // Serves the agent again over a fresh client (the store and its tokens
  // stay).
  void useFreshClient() {
    // The same steps as TearDown followed by SetUp. Cases call this after changing the double's
    // configuration or faults, so no answer cached in an earlier case reaches the view.
    AgentFixture::TearDown();
    client_->cache().waitForRefreshes();
    agentClient_ = client_ = frozenClient();
    AgentFixture::SetUp();
  }

  qb::testing::Reply get() { return call("GET", "/api/wan", "", viewer_); }
  json wan() {
    auto rep = get();
    // A non-200 status is recorded as a failure with the body, but the parsed value is still
    // returned so the later checks can run.
    EXPECT_EQ(rep.status, 200) << rep.body;
    return rep.value();
  }

  // The router requests made so far: endpoint and path words.
  Strings requests() const {
    Strings out;
    for (const auto& r : router_.requests())
      out.push_back(r.path + " " + joinWords(r.payload.value("path", json::array())));
    return out;
  }

  // Makes reads of this path through this endpoint fail with HTTP 500.
  void failRead(const std::string& endpoint, std::function<bool(const Path&)> match) {
    // The fault fires only when this endpoint is called and the payload's path words satisfy
    // match. Every other read is answered normally.
    router_.addFault(Fault::http500(endpoint).when([match](const nlohmann::json& p) {
      Path path;
      for (const auto& w : p.value("path", json::array())) path.push_back(w.get<std::string>());
      return match(path);
    }));
  }

  // Looks up the uplink by interface name. On a miss it records a non-fatal failure and returns a
  // shared static null, so the test keeps running.
  static const json& uplink(const json& view, const std::string& name) {
    for (const auto& u : view["uplinks"]) {
      if (u["interface"] == name) return u;
    }
    static const json none;
    ADD_FAILURE() << "no uplink " << name << " in " << view.dump();
    return none;
  }
  // With a null key, each list element must itself be a string, as in lan_interfaces.
  static Strings names(const json& list, const char* key) {
    Strings out;
    for (const auto& e : list) out.push_back(key ? e[key].get<std::string>() : e.get<std::string>());
    return out;
  }

  qbtest::RouterDouble router_;
  std::shared_ptr<VyOSClient> client_;
  qb::testing::Creds viewer_;
};

TEST_F(WANServerTest, TheFixtureRouterThroughTheCache) {
  EXPECT_EQ(get().status, 200);
  // The first request goes through the first client. Clearing the log and then swapping in a fresh
  // client leaves an empty cache and a clean request log for the reads checked below.
  router_.clearRequests();
  useFreshClient();

  json v = wan();
  // The static next hop 198.51.100.1 is the via of eth2's route; eth0 is a DHCP client.
  EXPECT_EQ(names(v["uplinks"], "interface"), (Strings{"eth2", "eth0"}));
  const json& eth2 = uplink(v, "eth2");
  EXPECT_EQ(eth2["sources"], json::array({"static-route", "load-balancing", "policy-table"}));
  EXPECT_EQ(eth2["gateway"], "198.51.100.1");
  EXPECT_EQ(eth2["distance"], 250);
  EXPECT_EQ(eth2["role"], "balanced");
  EXPECT_EQ(eth2["health"], "passing");
  EXPECT_EQ(eth2["link"], "UP");
  EXPECT_EQ(eth2["live_addresses"][0], "198.51.100.2/30");
  EXPECT_EQ(eth2["active"], false);
  EXPECT_EQ(eth2["nat"], json({{"rule", "110"}, {"translation", "masquerade"}}));
  EXPECT_EQ(eth2["balance"]["last_failure"], "n/a");
  const json& eth0 = uplink(v, "eth0");
  EXPECT_EQ(eth0["sources"], json::array({"dhcp", "load-balancing"}));
  EXPECT_EQ(eth0["addressing"], "dhcp");
  EXPECT_EQ(eth0["description"], "WAN1 fiber");
  EXPECT_EQ(eth0["gateway"], "203.0.113.1");
  EXPECT_EQ(eth0["active"], true);
  EXPECT_EQ(eth0["live"]["via"], "203.0.113.1");
  EXPECT_EQ(v["active"], "eth0");
  EXPECT_EQ(v["mode"], "load-balancing");
  EXPECT_EQ(v["nat_next_rule"], 120);
  EXPECT_EQ(v["default_routes"].size(), 2u);
  EXPECT_EQ(v["failover"], nullptr);
  EXPECT_EQ(v["load_balancing"]["rules"][0]["interfaces"],
            json::parse(R"([{"name":"eth0","weight":10},{"name":"eth2","weight":1}])"));
  EXPECT_EQ(v["load_balancing"]["options"]["sticky-connections"], true);
  EXPECT_EQ(v["policy"]["tables"],
            json::parse(
                R"([{"table":100,"routes":[{"prefix":"0.0.0.0/0","next_hop":"198.51.100.1"}],"uplink":"eth2"}])"));
  EXPECT_EQ(v["policy"]["policies"][0]["rules"][0]["table"], 100);
  EXPECT_EQ(v["policy"]["next_table"], 10);
  EXPECT_EQ(v["policy"]["next_rule"], 20);
  EXPECT_EQ(names(v["candidates"], "interface"), (Strings{"eth1", "eth1.20", "eth3", "wg0"}));
  EXPECT_EQ(names(v["lan_interfaces"], nullptr), (Strings{"eth1", "eth1.20"}));
  EXPECT_EQ(v["warnings"], json::array());
  EXPECT_FALSE(v.contains("routes_error"));
  EXPECT_EQ(v["raw"]["routes"], *router_.show({"ip", "route"}));
  EXPECT_EQ(v["raw"]["load_balancing"], *router_.show({"wan-load-balance"}));

  // One read of each, in the order the view depends on them (the interface
  // details among them in the order the configuration holds them).
  Strings seen = requests();
  // This guards the six-element subrange that is taken next.
  ASSERT_GE(seen.size(), 8u);
  // The configuration reads and the route table come first, in a fixed order. The per-interface
  // detail reads come between them and the balancing daemon's status, which is read last.
  EXPECT_EQ(Strings(seen.begin(), seen.begin() + 6),
            (Strings{"/retrieve interfaces", "/retrieve protocols", "/retrieve load-balancing", "/retrieve policy",
                     "/retrieve nat", "/show ip route"}));
  EXPECT_EQ(seen.back(), "/show wan-load-balance");
  // eth0 is both an uplink and referenced elsewhere, yet its details are fetched exactly once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "/show interfaces ethernet eth0"), 1);

  // A second request within the cache's lifetimes reaches the router not at all.
  router_.clearRequests();
  // Because the client's clock is frozen, every entry is still fresh. The view comes back
  // identical and the router sees no request at all.
  EXPECT_EQ(wan(), v);
  EXPECT_EQ(requests(), Strings{});
}

TEST_F(WANServerTest, NoneOneAndTwoUplinks) {
  const std::string lan = R"("eth1": {"address": "192.168.10.1/24", "description": "LAN"})";
  const std::string masquerade = R"("nat": {"source": {"rule": {
      "100": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}},
      "110": {"outbound-interface": {"name": "eth2"}, "translation": {"address": "masquerade"}}}}})";
  struct Case {
    const char* what;
    std::string config;
    std::string routes;
    std::function<void(const json&)> check;
  };
  // Each case replaces the whole configuration and the route listing, then rebuilds the client so
  // the cache holds nothing from the previous case.
  const Case cases[] = {
      {"no uplink", R"({"interfaces": {"ethernet": {)" + lan + R"(}, "loopback": {"lo": {}}}})",
       "C>* 192.168.10.0/24 is directly connected, eth1, 00:10:00\n",
       [&](const json& v) {
         EXPECT_EQ(v["uplinks"], json::array());
         EXPECT_EQ(v["mode"], "none");
         EXPECT_FALSE(v.contains("active"));
         EXPECT_EQ(v["warnings"], json::array());
         EXPECT_EQ(names(v["candidates"], "interface"), Strings{"eth1"});
         EXPECT_EQ(v["candidates"][0]["link"], "UP");
         EXPECT_EQ(v["load_balancing"]["configured"], false);
         // Balancing is not configured here, so raw carries the route listing only and the daemon
         // is not asked.
         EXPECT_EQ(v["raw"], json({{"routes", "C>* 192.168.10.0/24 is directly connected, eth1, 00:10:00\n"}}));
       }},
      {"one uplink", R"({"interfaces": {"ethernet": {"eth0": {"address": "dhcp"}, )" + lan + "}}, " + masquerade + "}",
       "K>* 0.0.0.0/0 [210/0] via 203.0.113.1, eth0, 00:10:00\n",
       [&](const json& v) {
         EXPECT_EQ(names(v["uplinks"], "interface"), Strings{"eth0"});
         EXPECT_EQ(v["mode"], "single");
         EXPECT_EQ(v["active"], "eth0");
         EXPECT_EQ(uplink(v, "eth0")["role"], "primary");
         // A DHCP interface with no distance of its own gets 210, the DHCP default that the
         // interface tests also expect.
         EXPECT_EQ(uplink(v, "eth0")["distance"], 210);
         // Neither a failover check nor balancing watches this single uplink.
         EXPECT_EQ(uplink(v, "eth0")["health"], "unmonitored");
         EXPECT_EQ(uplink(v, "eth0")["live_addresses"][0], "203.0.113.45/24");
       }},
      {"two uplinks in failover",
       R"({"interfaces": {"ethernet": {"eth0": {"address": "dhcp"}, "eth2": {"address": "198.51.100.2/30"}, )" + lan +
           R"(}}, "protocols": {"failover": {"route": {"0.0.0.0/0": {
            "dhcp-interface": {"eth0": {"check": {"target": {"1.1.1.1": {}}}, "metric": "10"}},
            "next-hop": {"198.51.100.1": {"check": {"target": {"9.9.9.9": {}}, "timeout": "3"}, "interface": "eth2", "metric": "20"}}}}}}, )" +
           masquerade + "}",
       "K>* 0.0.0.0/0 [0/10] via 203.0.113.1, eth0, 00:10:00\n"
       "K   0.0.0.0/0 [0/20] via 198.51.100.1, eth2, 00:10:00\n",
       [&](const json& v) {
         EXPECT_EQ(names(v["uplinks"], "interface"), (Strings{"eth0", "eth2"}));
         EXPECT_EQ(v["mode"], "failover");
         EXPECT_EQ(uplink(v, "eth0")["role"], "primary");
         EXPECT_EQ(uplink(v, "eth2")["role"], "backup");
         EXPECT_EQ(uplink(v, "eth0")["failover"]["status"], "installed");
         EXPECT_EQ(uplink(v, "eth2")["failover"]["status"], "installed");
         EXPECT_EQ(uplink(v, "eth2")["failover"]["check"]["timeout"], "3");
         EXPECT_EQ(uplink(v, "eth0")["notes"].size(), 1u);  // its own DHCP route is the last resort
         EXPECT_EQ(v["failover"]["route"]["0.0.0.0/0"]["next-hop"]["198.51.100.1"]["metric"], "20");
         EXPECT_EQ(v["warnings"], json::array());
         EXPECT_EQ(names(v["candidates"], "interface"), Strings{"eth1"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    router_.setConfig(json::parse(c.config));
    router_.setShow({"ip", "route"}, c.routes);
    useFreshClient();
    c.check(wan());
  }
}

TEST_F(WANServerTest, AFailingUplink) {
  // There is no static route and no balancing: both uplinks come only from failover next-hops.
  // eth0 is metric 10 and eth2 is metric 20.
  router_.setConfig(json::parse(R"({
    "interfaces": {"ethernet": {"eth0": {"address": "203.0.113.45/24"}, "eth2": {"address": "198.51.100.2/30"}}},
    "protocols": {"failover": {"route": {"0.0.0.0/0": {"next-hop": {
      "203.0.113.1": {"check": {"target": {"1.1.1.1": {}}}, "interface": "eth0", "metric": "10"},
      "198.51.100.1": {"check": {"target": {"9.9.9.9": {}}}, "interface": "eth2", "metric": "20"}}}}}},
    "nat": {"source": {"rule": {"100": {"outbound-interface": {"name": "eth0"}, "translation": {"address": "masquerade"}},
                                "110": {"outbound-interface": {"name": "eth2"}, "translation": {"address": "masquerade"}}}}}
  })"));
  // The failover daemon withdrew eth0's route: only eth2's is in the table.
  router_.setShow({"ip", "route"}, "K>* 0.0.0.0/0 [0/20] via 198.51.100.1, eth2, 00:00:42\n");
  // Only eth0's detail text is replaced. eth2 keeps the double's default listing, which the test
  // expects to show it as passing.
  router_.setShow({"interfaces", "ethernet", "eth0"}, linkText("eth0", "DOWN", "203.0.113.45/24"));
  useFreshClient();
  json v = wan();
  const json& eth0 = uplink(v, "eth0");
  EXPECT_EQ(eth0["link"], "DOWN");
  // Health combines the failover route's presence with the link state. A withdrawn route with the
  // link down reads "down", and the same route with the link up reads "failing", as the end of
  // this test shows.
  EXPECT_EQ(eth0["health"], "down");
  EXPECT_EQ(eth0["failover"]["status"], "withdrawn");
  EXPECT_EQ(eth0["warnings"], json::array({"link is down"}));
  EXPECT_EQ(eth0["role"], "primary");  // ranked by configuration, not by health
  EXPECT_EQ(eth0["active"], false);
  const json& eth2 = uplink(v, "eth2");
  EXPECT_EQ(eth2["health"], "passing");
  EXPECT_EQ(eth2["active"], true);
  EXPECT_EQ(v["active"], "eth2");
  EXPECT_EQ(v["mode"], "failover");

  // The route is withdrawn but the link is up: the check is failing.
  router_.setShow({"interfaces", "ethernet", "eth0"}, linkText("eth0", "UP", "203.0.113.45/24"));
  useFreshClient();
  EXPECT_EQ(uplink(wan(), "eth0")["health"], "failing");
}

TEST_F(WANServerTest, ARouterReadFailureAtEachRead) {
  // Builds a matcher for one exact path. For example, {"nat"} matches only a read of the nat
  // subtree.
  auto isPath = [](Path want) { return [want](const Path& p) { return p == want; }; };
  struct Case {
    const char* what;
    const char* endpoint;
    std::function<bool(const Path&)> match;
    std::function<void(const json&)> check;
  };
  const Case cases[] = {
      {"protocols", "/retrieve", isPath({"protocols"}),
       [](const json& v) {
         // Neither the static route nor the policy table: eth2 is known from balancing alone.
         EXPECT_EQ(uplink(v, "eth2")["sources"], json::array({"load-balancing"}));
         EXPECT_FALSE(uplink(v, "eth2").contains("distance_source"));
         EXPECT_EQ(v["policy"]["tables"], json::array());
         EXPECT_EQ(v["failover"], nullptr);
       }},
      {"load-balancing", "/retrieve", isPath({"load-balancing"}),
       [](const json& v) {
         EXPECT_EQ(v["load_balancing"]["configured"], false);
         // Without balancing, the two uplinks are ranked by default-route distance alone, eth0 at
         // 210 before eth2 at 250.
         EXPECT_EQ(v["mode"], "distance");
         EXPECT_EQ(uplink(v, "eth0")["role"], "primary");  // 210 before 250
         EXPECT_EQ(uplink(v, "eth2")["role"], "backup");
         EXPECT_FALSE(v["raw"].contains("load_balancing"));  // the daemon was not asked
       }},
      {"policy", "/retrieve", isPath({"policy"}),
       [](const json& v) {
         EXPECT_EQ(v["policy"]["policies"], json::array());
         // With no policies left, the next rule falls back to 10. The table still comes from the
         // static configuration under protocols.
         EXPECT_EQ(v["policy"]["next_rule"], 10);
         EXPECT_EQ(v["policy"]["tables"].size(), 1u);
       }},
      {"nat", "/retrieve", isPath({"nat"}),
       [](const json& v) {
         // 100 is the value for a NAT tree that yields nothing, matching the "no nat" case in the
         // NAT tests.
         EXPECT_EQ(v["nat_next_rule"], 100);
         EXPECT_FALSE(uplink(v, "eth0").contains("nat"));
         // Balancing does source NAT of its own, so no uplink is warned about.
         EXPECT_FALSE(uplink(v, "eth0").contains("warnings"));
       }},
      {"ip route", "/show", isPath({"ip", "route"}),
       [](const json& v) {
         EXPECT_EQ(v["routes_error"], kHTTP500);
         // A failed route read leaves the raw listing as an empty string rather than removing the
         // key.
         EXPECT_EQ(v["raw"]["routes"], "");
         EXPECT_EQ(v["default_routes"], json::array());
         EXPECT_EQ(v["warnings"], json::array({std::string("the forwarding table could not be read (") + kHTTP500 +
                                               "); health is unknown"}));
         // The next hop is still tied to eth2 through its configured address.
         EXPECT_EQ(uplink(v, "eth2")["sources"][0], "static-route");
         EXPECT_FALSE(uplink(v, "eth0").contains("live"));
       }},
      {"interface details", "/show", [](const Path& p) { return p.size() == 3 && p[0] == "interfaces"; },
       [](const json& v) {
         EXPECT_FALSE(uplink(v, "eth0").contains("link"));
         EXPECT_EQ(uplink(v, "eth0")["live_addresses"], json::array());
         // The candidates share the failed interface detail reads, so they also lose their link
         // state.
         EXPECT_FALSE(v["candidates"][0].contains("link"));
       }},
      {"wan-load-balance", "/show", isPath({"wan-load-balance"}),
       [](const json& v) {
         const std::string note = std::string("WAN load-balancing is configured but the daemon has not reported (") +
                                  kHTTP500 + ")";
         EXPECT_EQ(v["load_balancing"]["status_note"], note);
         EXPECT_EQ(v["load_balancing"]["status"], json::object());
         EXPECT_EQ(v["warnings"], json::array({note}));
         EXPECT_EQ(uplink(v, "eth0")["health"], "unknown");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing first keeps exactly one fault active per case.
    router_.clearFaults();
    failRead(c.endpoint, c.match);
    useFreshClient();
    c.check(wan());
  }

  // The interfaces configuration is the one read that fails the view, and
  // nothing else is read after it.
  router_.clearFaults();
  failRead("/retrieve", isPath({"interfaces"}));
  useFreshClient();
  // Cleared after the client swap, so the log holds only what this request reads.
  router_.clearRequests();
  auto rep = get();
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.value(), json({{"error", std::string("interfaces: ") + kHTTP500}}));
  EXPECT_EQ(requests(), Strings{"/retrieve interfaces"});

  // A refusal inside a successful answer is not a failure: no interfaces.
  router_.clearFaults();
  // A refusal comes back as a successful answer with a message. The view must treat it as an empty
  // interfaces tree, not as a failed read.
  router_.addFault(
      Fault::refuse("Configuration under specified path is empty", "/retrieve").when([](const nlohmann::json& p) {
        return p.value("path", json::array()) == json({"interfaces"});
      }));
  useFreshClient();
  json v = wan();
  EXPECT_EQ(v["candidates"], json::array());
  // eth2 and eth0 are still found as uplinks from the other configuration, but they lack a kind
  // because no interface node describes them.
  EXPECT_EQ(names(v["uplinks"], "interface"), (Strings{"eth2", "eth0"}));
  EXPECT_FALSE(uplink(v, "eth0").contains("kind"));
}

TEST_F(WANServerTest, ViewersOnly) {
  // No credentials gives 401. A valid viewer token with the wrong method gives 405.
  EXPECT_EQ(call("GET", "/api/wan").status, 401);
  EXPECT_EQ(call("POST", "/api/wan", "{}", viewer_).status, 405);
}

}  // namespace
}  // namespace qb::views
