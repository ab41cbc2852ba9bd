/*
 * Runs each read-only view handler from views/opmode against a router double that serves a
 * realistic fixture. ViewsTest calls the handlers directly with its own client, and ViewRoutesTest
 * calls them through the agent's route table behind a role gate. ViewsTest starts the double and
 * builds a VyOSClient of it. Faults added to the double (HTTP 500s, refusals, canned envelopes
 * matched on the request path) drive the failure cases, and the client's read cache is invalidated
 * between cases so a cached answer cannot hide the fault. The tests pin each view's JSON, its
 * status and error text on failed reads, the byte order of streamed answers, and the masking of
 * secrets for every caller below admin, including over loopback HTTP.
 */
#include "views/opmode.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "core/http/frame_support.hpp"
#include "agent/routes.hpp"
#include "core/http/security.hpp"
#include "core/http/server.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"
#include "core/vyos/staging.hpp"
#include "identity/authhttp.hpp"
#include "identity/identity_support.hpp"
#include "router_double/router_double.hpp"
#include "views/route_table_support.hpp"
#include "support/answer.hpp"
#include "support/samples.hpp"
#include "support/route_deps.hpp"

namespace qb::views {
namespace {

using qbtest::Fault;
using Path = std::vector<std::string>;
using ViewHandler = void (*)(VyOSClient&, http::ResponseWriter&, http::Request&);

// This text follows each view's own label in the error answer when the double returns
// Fault::http500, e.g. "ip route: " followed by it.
constexpr const char* kHTTP500 = "VyOS API answered HTTP 500: An internal error occured. Check the logs for details.";

using qb::testing::Answer;

// A router double with the realistic fixture and a client of it that the
// views are given.
class ViewsTest : public ::testing::Test {
 protected:
  // GTest builds a fresh fixture for each test, so every test gets its own double and client, and
  // faults, recorded requests and cached reads never carry over.
  void SetUp() override {
    router_.start();
    client_ = newVyosClient(router_.url(), "test-key", VyOSClientSettings{});
  }
  // Waits for the cache's pending refreshes so none is still running when the double and client
  // are destroyed.
  void TearDown() override { client_->cache().waitForRefreshes(); }

  // Runs the handler on a GET of target. Every answer, success or error, must carry
  // application/json; the Answer is returned for the caller's own checks.
  Answer call(ViewHandler h, const std::string& target = "/") {
    Answer a = qb::testing::answerOf([&](http::ResponseWriter& w, http::Request& r) { h(*client_, w, r); },
                                     qb::testing::makeRequest("GET", target));
    EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
    return a;
  }

  // Makes the router answer a path of an endpoint with this envelope data.
  void answerWith(const std::string& endpoint, const Path& path, const std::string& data) {
    // The envelope is sent with a text/html content type. The fault matches only requests whose
    // payload path equals path, and a payload without a path counts as an empty array, so Path{}
    // matches a request with no path.
    router_.addFault(
        Fault::raw(200, R"({"success": true, "data": )" + data + R"(, "error": null})", "text/html", endpoint)
            .when([path](const nlohmann::json& p) { return p.value("path", json::array()) == json(path); }));
  }

  // The /show requests received, as path words joined by blanks.
  std::vector<std::string> showRequests() const {
    // A payload path of ["interfaces","ethernet","eth1"] becomes "interfaces ethernet eth1";
    // requests to other endpoints are skipped.
    std::vector<std::string> out;
    for (const auto& r : router_.requests()) {
      if (r.path != "/show") continue;
      std::string p;
      for (const auto& w : r.payload.value("path", json::array())) {
        if (!p.empty()) p += ' ';
        p += w.get<std::string>();
      }
      out.push_back(p);
    }
    return out;
  }

  size_t requestsTo(const std::string& endpoint) const {
    size_t n = 0;
    // The comparison adds one for each request to the endpoint.
    for (const auto& r : router_.requests()) n += r.path == endpoint;
    return n;
  }

  qbtest::RouterDouble router_;
  std::shared_ptr<VyOSClient> client_;
};

// A row without the key gives "", so every row keeps its place in the list.
std::vector<std::string> column(const json& rows, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.value(key, ""));
  return out;
}

// ---- answers on the realistic fixture ---------------------------------------

struct FixtureCase {
  const char* name;
  ViewHandler handler;
  std::string target;
  // check receives the parsed body of a 200 answer.
  std::function<void(const json&)> check;
};

TEST_F(ViewsTest, EveryViewAnswersTheFixture) {
  // Taken once from the double; the checks capture it by reference and compare against the data
  // the router serves.
  const json cfg = router_.config();
  const FixtureCase cases[] = {
      {"version", handleVersion, "/",
       [](const json& d) {
         // The version view answers the op-mode text as one JSON string.
         EXPECT_NE(d.get<std::string>().find("Version:          VyOS 2025.07.16"), std::string::npos);
       }},
      {"config subtree", handleConfig, "/?path=interfaces/ethernet",
       [&](const json& d) {
         // A path ending at a tag node answers its subtree wrapped under the last path word.
         EXPECT_EQ(d, json({{"ethernet", cfg["interfaces"]["ethernet"]}}));
       }},  // a tag node comes wrapped
      {"config as JSON path", handleConfig, "/?path=%5B%22system%22%2C%22host-name%22%5D",
       [](const json& d) {
         // The path may also be a URL-encoded JSON array of words, answered like the slash form.
         EXPECT_EQ(d, json({{"host-name", "vyos-lab"}}));
       }},
      {"config commands", handleConfigCommands, "/?path=interfaces/ethernet/eth0",
       [](const json& d) {
         // One set line per leaf with the value in single quotes, joined by line feeds with no
         // trailing one.
         EXPECT_EQ(d,
                   "set interfaces ethernet eth0 address 'dhcp'\n"
                   "set interfaces ethernet eth0 description 'WAN1 fiber'\n"
                   "set interfaces ethernet eth0 hw-id '00:f0:cb:00:00:99'");
       }},
      {"config raw", handleConfigRaw, "/?path=system/syslog",
       [](const json& d) {
         // The raw view answers an object with the single member config holding the router's text.
         ASSERT_TRUE(d.is_object());
         EXPECT_EQ(d.size(), 1u);
         EXPECT_NE(d["config"].get<std::string>().find("level debug"), std::string::npos);
       }},
      {"dhcp reservations", handleDhcpReservations, "/",
       [&](const json& d) { EXPECT_EQ(d, cfg["service"]["dhcp-server"]); }},
      {"firewall rules", handleFirewallRules, "/", [&](const json& d) { EXPECT_EQ(d, cfg["firewall"]); }},
      {"nat rules", handleNatRules, "/", [&](const json& d) { EXPECT_EQ(d, cfg["nat"]); }},
      {"firewall groups", handleFirewallGroups, "/",
       [&](const json& d) {
         EXPECT_EQ(d, json({{"groups", cfg["firewall"]["group"]}}));
       }},
      {"services", handleServices, "/",
       [&](const json& d) {
         // The fifth name is ssh, so index 4 is its entry with the members config, configured and
         // name.
         EXPECT_EQ(column(d["services"], "name"),
                   (std::vector<std::string>{"dhcp-server", "dns", "https", "ntp", "ssh"}));
         EXPECT_EQ(d["services"][4], json({{"config", cfg["service"]["ssh"]}, {"configured", true}, {"name", "ssh"}}));
       }},
      {"interfaces", handleInterfaces, "/",
       [&](const json& d) {
         EXPECT_EQ(d["config"]["ethernet"], cfg["interfaces"]["ethernet"]);
         EXPECT_NE(d["status"].get<std::string>().find("eth0"), std::string::npos);
       }},
      {"interface stats", handleInterfaceStats, "/",
       [](const json& d) { EXPECT_NE(d.get<std::string>().find("eth1"), std::string::npos); }},
      {"interface details", handleInterfacesDetail, "/",
       [](const json& d) {
         // Details list interfaces in this order; eth1 is therefore at index 1.
         EXPECT_EQ(column(d["interfaces"], "name"),
                   (std::vector<std::string>{"eth0", "eth1", "eth2", "eth3", "lo", "wg0"}));
         const json& eth1 = d["interfaces"][1];
         EXPECT_EQ(eth1["addresses"], json::array({"192.168.10.1/24", "fe80::2f0:cbff:fe00:9a/64"}));
         // Counters from the op-mode text come out as numbers, not strings.
         EXPECT_EQ(eth1["rx"]["bytes"], 1398127655u);
         EXPECT_EQ(eth1["tx"]["collisions"], 0u);
         EXPECT_EQ(eth1["description"], "LAN");
       }},
      {"qos stats without qos", handleQosStats, "/",
       [](const json& d) { EXPECT_EQ(d, json::parse(R"({"interfaces": {}})")); }},
      {"dhcp leases", handleDhcpLeasesFixed, "/",
       [](const json& d) {
         EXPECT_EQ(column(d["leases"], "Hostname"), (std::vector<std::string>{"laptop", "phone", "nas"}));
         EXPECT_EQ(d["leases"][0]["IP Address"], "192.168.10.101");
         EXPECT_TRUE(d["raw"].is_string());
       }},
      {"neighbors", handleNeighbors, "/",
       [](const json& d) {
         // The double lists seven neighbours; the fourth is on the VLAN interface eth1.20.
         EXPECT_EQ(d["neighbors"].size(), 7u);
         EXPECT_EQ(d["neighbors"][3]["Interface"], "eth1.20");
       }},
      {"conntrack statistics", handleConntrackStats, "/",
       [](const json& d) {
         EXPECT_EQ(column(d["cpus"], "CPU"), (std::vector<std::string>{"0", "1", "2", "3"}));
       }},
      {"processes", handleProcesses, "/",
       [](const json& d) {
         EXPECT_EQ(d["processes"][0],
                   json({{"command", "/sbin/init"}, {"pid", "1"}, {"stat", "Ss"}, {"time", "0:09"}, {"tty", "?"}}));
       }},
      {"firewall statistics", handleFirewallStats, "/",
       [](const json& d) {
         // Section titles are taken from the op-mode text, including the quoted chain name.
         ASSERT_FALSE(d["sections"].empty());
         EXPECT_EQ(d["sections"][0]["title"], "ipv4 Firewall \"forward filter\"");
       }},
      {"pki", handlePKI, "/",
       [](const json& d) {
         EXPECT_EQ(column(d["sections"], "title"),
                   (std::vector<std::string>{"Certificate Authorities", "Certificates"}));
         // The certificate authorities section is present but has no rows.
         EXPECT_EQ(d["sections"][0]["rows"], json::array());
         EXPECT_TRUE(d["config"].is_null());  // no PKI configured
       }},
      {"routes", handleRoutes, "/",
       [&](const json& d) {
         // The first route is the static default route with its next hop.
         EXPECT_EQ(d["routes"][0]["prefix"], "0.0.0.0/0");
         EXPECT_EQ(d["routes"][0]["via"], "203.0.113.1");
         EXPECT_EQ(d["static"], cfg["protocols"]["static"]);
       }},
      {"containers", handleContainers, "/",
       [&](const json& d) {
         EXPECT_EQ(column(d["containers"], "NAMES"), (std::vector<std::string>{"adguard", "uptime-kuma"}));
         // Container rows are keyed by the column headers of the op-mode table.
         EXPECT_EQ(d["containers"][1]["CONTAINER ID"], "9a8b7c6d5e4f");
         EXPECT_EQ(d["config"]["network"], cfg["container"]["network"]);
       }},
      {"nat statistics", handleNatStats, "/",
       [](const json& d) {
         EXPECT_EQ(column(d["source"], "Rule"), (std::vector<std::string>{"100", "110"}));
         EXPECT_TRUE(d["destination"].is_array());
         // The raw texts are kept beside the parsed tables, one per direction.
         EXPECT_NE(d["raw"]["source"].get<std::string>().find("987654321"), std::string::npos);
       }},
      {"dns", handleDNS, "/",
       [&](const json& d) {
         EXPECT_EQ(d["config"], cfg["service"]["dns"]);
         EXPECT_EQ(d["statistics"][0]["Cache entries"], "1523");
         // Unlike NTP and WireGuard, the DNS answer carries no raw member.
         EXPECT_FALSE(d.contains("raw"));
       }},
      {"ntp", handleNTP, "/",
       [&](const json& d) {
         EXPECT_EQ(d["config"], cfg["service"]["ntp"]);
         EXPECT_EQ(d["sources"], json::array());  // chrony's table is underlined with "=", not dashes
         EXPECT_NE(d["raw"].get<std::string>().find("time1.vyos.net"), std::string::npos);
       }},
      {"wireguard", handleWireGuard, "/",
       [](const json& d) {
         EXPECT_EQ(d["config"]["wg0"]["port"], "51820");
         EXPECT_EQ(column(d["interfaces"], "Interface"), (std::vector<std::string>{"wg0"}));
       }},
  };
  // SCOPED_TRACE tags each failure with the case name. is_discarded means the body was not JSON,
  // and the check is skipped in that case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = call(c.handler, c.target);
    EXPECT_EQ(a.status, 200) << a.body;
    ASSERT_FALSE(a.doc.is_discarded()) << a.body;
    c.check(a.doc);
  }
}

// Object keys are ascending, but each route record keeps its field order (prefix, protocol,
// selected, fib, via). An interface record starts with name, and the NAT answer nests raw with
// destination before source.
TEST_F(ViewsTest, AnswersKeepKeysAscendingAndRecordsInFieldOrder) {
  Answer routes = call(handleRoutes);
  // rfind with position 0 is a starts-with test.
  EXPECT_EQ(routes.body.rfind("{\"raw\":", 0), 0u);
  EXPECT_LT(routes.body.find("\"routes\":"), routes.body.find("\"static\":"));
  EXPECT_NE(routes.body.find(
                R"({"prefix":"0.0.0.0/0","protocol":"static","selected":true,"fib":true,"via":"203.0.113.1")"),
            std::string::npos);

  Answer detail = call(handleInterfacesDetail);
  EXPECT_EQ(detail.body.rfind(R"({"interfaces":[{"name":"eth0","flags":[)", 0), 0u) << detail.body;

  Answer nat = call(handleNatStats);
  EXPECT_EQ(nat.body.rfind(R"({"destination":[)", 0), 0u);
  EXPECT_NE(nat.body.find(R"("raw":{"destination":)"), std::string::npos);
}

// The routes answer is streamed from the records; it must be the bytes the
// tree of the same members gives.
std::string routesTree(std::string_view raw, const json& staticConfig) {
  // ordered_json keeps insertion order, and raw, routes, static is also ascending order. The
  // streamed routesAnswer must give these exact bytes.
  ordered_json tree = ordered_json::object();
  tree["raw"] = raw;
  tree["routes"] = parseRoutes(raw);
  tree["static"] = staticConfig;
  return toJSON(tree);
}

TEST(RoutesAnswer, IsTheTreeWrittenOut) {
  // The route lines carry a quote, a backslash, markup characters, a control byte and bytes that
  // are not valid UTF-8, all of which the streamed writer must escape like toJSON.
  const std::string escapes =
      "C>* 10.0.0.0/24 is directly connected, e\"t\\h<1>&\xe2\x80\xa8\x01, 00:10:00\n"
      "S>* 10.1.0.0/24 [1/0] via 10.0.0.1, eth\xff\xfe, weight 1, 00:10:00\n"
      "B   10.2.0.0/16 [20/0] via 10.9.9.9 (recursive), weight 1, 1d02h03m\n";
  const struct {
    const char* name;
    std::string raw;
    json staticConfig;
  } cases[] = {
      {"nothing", "", json(nullptr)},
      {"no routes", "Codes: K - kernel route\n", json::object()},
      {"escapes", escapes, json::parse(R"({"route": {"10.9.0.0/16": {"description": "a \"<b>\" & c\u2028"}}})")},
      {"generated", qbtest::generatedRouteTable(500), json::parse(R"({"b": ["x", "y"], "a": {"z": {}, "c": "1"}})")},
  };
  for (const auto& c : cases) {
    // One listing serves the whole answer and every piece size.
    const RouteListing listing(c.raw);
    const std::string want = routesTree(c.raw, c.staticConfig);
    EXPECT_EQ(routesAnswer(listing, c.staticConfig), want) << c.name;
    // In small pieces (the text cut at its line breaks, several records a
    // piece): the same bytes.
    for (size_t pieceSize : {1, 7, 64, 4096}) {
      std::string joined;
      size_t pieces = 0;
      // The callback returns true to go on. Pieces may hold several records, yet their
      // concatenation must be byte-equal to the whole answer.
      routesAnswerPieces(listing, c.staticConfig, pieceSize, [&](std::string&& p) {
        joined += p;
        ++pieces;
        return true;
      });
      EXPECT_EQ(joined, want) << c.name << " in pieces of " << pieceSize;
      // For the generated table, pieces of 64 must outnumber raw.size()/64: text of 32000 bytes
      // needs more than 500 pieces, so the writer really cuts.
      if (pieceSize == 64 && c.raw.size() > 1000) {
        EXPECT_GT(pieces, c.raw.size() / 64) << c.name;
      }
    }
  }
}

TEST_F(ViewsTest, RoutesAnswerIsTheTreeWrittenOut) {
  const json staticConfig = router_.config()["protocols"]["static"];
  std::vector<std::string> texts = {qbtest::generatedRouteTable(200)};
  for (const char* name : {"show-ipv6-route.txt", "show-ip-bgp-summary.txt"}) {
    texts.push_back(qbtest::routerSampleFile(name));
  }
  // First the double's own listing, then each of the texts.
  Answer fixture = call(handleRoutes);
  ASSERT_EQ(fixture.status, 200);
  // The expected bytes are rebuilt from the raw text the answer itself carries; the handler adds a
  // trailing line feed.
  EXPECT_EQ(fixture.body, routesTree(fixture.doc["raw"].get<std::string>(), staticConfig) + "\n");
  for (const auto& text : texts) {
    // Replaces the double's ip route text. invalidate("") drops cached reads so the next call
    // fetches the new text rather than the previous one.
    router_.setShow({"ip", "route"}, text);
    client_->cache().invalidate("");
    Answer a = call(handleRoutes);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, routesTree(text, staticConfig) + "\n") << text.substr(0, 80);
  }
}

// After three views that read several paths, every request the double saw is a /show or a
// /retrieve.
TEST_F(ViewsTest, ViewsOnlyRead) {
  call(handleServices);
  call(handleInterfacesDetail);
  call(handleQosStats);
  for (const auto& r : router_.requests()) EXPECT_TRUE(r.path == "/show" || r.path == "/retrieve") << r.path;
}

// ---- failures -----------------------------------------------------------------

struct FailureCase {
  const char* name;
  ViewHandler handler;
  std::string target;
  // fault is a factory, so each case builds a fresh fault after the previous ones are cleared.
  std::function<Fault()> fault;
  int status;
  std::string error;
};

TEST_F(ViewsTest, FailedAndRefusedReads) {
  auto down = [](const char* ep) { return [ep] { return Fault::http500(ep); }; };
  auto refuse = [](const char* ep) { return [ep] { return Fault::refuse("no such node", ep); }; };
  const std::string e500 = kHTTP500;
  // A refused config read gives 400 for handleConfig and handleConfigRaw but 502 for the commands
  // view. The details view reports either failure of its config read with the same text.
  const FailureCase cases[] = {
      {"version down", handleVersion, "/", down("/show"), 502, "failed to reach VyOS: " + e500},
      {"version refused", handleVersion, "/", refuse("/show"), 502, "VyOS: no such node"},
      {"config down", handleConfig, "/?path=system", down("/retrieve"), 502, "config retrieve failed: " + e500},
      {"config refused", handleConfig, "/?path=system", refuse("/retrieve"), 400, "VyOS: no such node"},
      {"commands down", handleConfigCommands, "/", down("/show"), 502, "config commands failed: " + e500},
      {"commands refused", handleConfigCommands, "/", refuse("/show"), 502, "VyOS: no such node"},
      {"raw down", handleConfigRaw, "/", down("/retrieve"), 502, "config: " + e500},
      {"raw refused", handleConfigRaw, "/", refuse("/retrieve"), 400, "VyOS: no such node"},
      {"reservations down", handleDhcpReservations, "/", down("/retrieve"), 502, "failed: " + e500},
      {"firewall rules down", handleFirewallRules, "/", down("/retrieve"), 502, "failed: " + e500},
      {"nat rules down", handleNatRules, "/", down("/retrieve"), 502, "failed: " + e500},
      {"qos down", handleQos, "/", down("/retrieve"), 502, "failed: " + e500},
      {"interfaces down", handleInterfaces, "/", down("/retrieve"), 502, "interfaces: " + e500},
      {"interface stats down", handleInterfaceStats, "/", down("/show"), 502, "failed: " + e500},
      {"details without config", handleInterfacesDetail, "/", down("/retrieve"), 502,
       "interfaces: interfaces config unavailable"},
      {"details with config refused", handleInterfacesDetail, "/", refuse("/retrieve"), 502,
       "interfaces: interfaces config unavailable"},
      {"leases down", handleDhcpLeasesFixed, "/", down("/show"), 502, "dhcp leases: " + e500},
      {"leases refused", handleDhcpLeasesFixed, "/", refuse("/show"), 502, "dhcp leases: no such node"},
      {"arp down", handleNeighbors, "/", down("/show"), 502, "arp: " + e500},
      {"conntrack down", handleConntrackStats, "/", down("/show"), 502, "conntrack statistics: " + e500},
      {"processes refused", handleProcesses, "/", refuse("/show"), 502, "processes: no such node"},
      {"firewall stats down", handleFirewallStats, "/", down("/show"), 502, "firewall statistics: " + e500},
      {"pki down", handlePKI, "/", down("/show"), 502, "pki: " + e500},
      {"routes down", handleRoutes, "/", down("/show"), 502, "ip route: " + e500},
      {"containers refused", handleContainers, "/", refuse("/show"), 502, "container: no such node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clear, drop the cache, then add: the view's read must reach the double and meet only this
    // case's fault.
    router_.clearFaults();
    client_->cache().invalidate("");
    router_.addFault(c.fault());
    Answer a = call(c.handler, c.target);
    EXPECT_EQ(a.status, c.status);
    // An error answer is exactly one member, error, with the view's label and the cause.
    EXPECT_EQ(a.doc, json({{"error", c.error}})) << a.body;
  }
}

TEST_F(ViewsTest, ARefusalThatTheViewDoesNotLookAtPassesItsDataOn) {
  // These views do not check the envelope's success flag, so a refusal answers 200 with the
  // envelope's data, which comes through as null.
  for (ViewHandler h : {handleDhcpReservations, handleFirewallRules, handleNatRules, handleQos}) {
    router_.clearFaults();
    client_->cache().invalidate("");
    router_.addFault(Fault::refuse("no such node", "/retrieve"));
    Answer a = call(h);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "null\n");
  }
  // The /retrieve refusal stays in place; the stats view gets a /show refusal as well and also
  // answers null with 200.
  client_->cache().invalidate("");
  router_.addFault(Fault::refuse("no such node", "/show"));
  Answer stats = call(handleInterfaceStats);
  EXPECT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body, "null\n");
}

// With /show failing, none of these views sends a /retrieve, so their config read comes only after
// the op-mode read succeeds.
TEST_F(ViewsTest, APrimaryFailureStopsBeforeTheSecondaryReads) {
  router_.addFault(Fault::http500("/show"));
  for (ViewHandler h : {handlePKI, handleRoutes, handleContainers}) call(h);
  EXPECT_EQ(requestsTo("/retrieve"), 0u);
}

TEST_F(ViewsTest, ViewsWithoutAPrimaryReadNeverFail) {
  // Every read fails here. These views still answer 200, with null or empty members in place of
  // each failed read.
  router_.addFault(Fault::http500());
  struct Case {
    ViewHandler handler;
    const char* body;
  };
  const Case cases[] = {
      {handleFirewallGroups, R"({"groups":null})"},
      {handleServices, R"({"services":[]})"},
      {handleQosStats, R"({"interfaces":{}})"},
      {handleNatStats, R"({"destination":[],"raw":{"destination":"","source":""},"source":[]})"},
      {handleDNS, R"({"config":null,"statistics":[]})"},
      {handleNTP, R"({"config":null,"raw":"","sources":[]})"},
      {handleWireGuard, R"({"config":null,"interfaces":[],"raw":""})"},
  };
  for (const auto& c : cases) {
    Answer a = call(c.handler);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, std::string(c.body) + "\n");
  }
  // The interfaces view keeps its configuration when only the op-mode read fails.
  router_.clearFaults();
  router_.addFault(Fault::http500("/show"));
  Answer ifaces = call(handleInterfaces);
  EXPECT_EQ(ifaces.status, 200);
  EXPECT_EQ(ifaces.doc["status"], "");
  EXPECT_TRUE(ifaces.doc["config"].contains("ethernet"));
}

// ---- edge cases ----------------------------------------------------------------

TEST_F(ViewsTest, TablesThatAreMissingShowAsEmptyLists) {
  // Texts with no table give empty lists. Leases and neighbours still carry the raw text, even
  // when it is empty.
  const std::string noTable = "No leases found\n";
  router_.setShow({"dhcp", "server", "leases"}, noTable);
  router_.setShow({"arp"}, "");
  router_.setShow({"conntrack", "statistics"}, "nothing here");
  router_.setShow({"container"}, "");
  EXPECT_EQ(call(handleDhcpLeasesFixed).doc, json({{"leases", json::array()}, {"raw", noTable}}));
  EXPECT_EQ(call(handleNeighbors).doc, json({{"neighbors", json::array()}, {"raw", ""}}));
  EXPECT_EQ(call(handleConntrackStats).doc["cpus"], json::array());
  EXPECT_EQ(call(handleContainers).doc["containers"], json::array());
}

TEST_F(ViewsTest, NatStatisticsWhenOnlyTheSourceReadFails) {
  // Only the source statistics read fails. The destination part is parsed as usual, while the
  // source list is empty and raw.source is "".
  router_.addFault(Fault::http500("/show").when([](const nlohmann::json& p) {
    return p["path"] == json::array({"nat", "source", "statistics"});
  }));
  Answer a = call(handleNatStats);
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.doc["destination"].empty());
  EXPECT_EQ(a.doc["source"], json::array());
  EXPECT_EQ(a.doc["raw"]["source"], "");
  EXPECT_EQ(a.doc["raw"]["destination"], *router_.show({"nat", "destination", "statistics"}));
}

TEST_F(ViewsTest, ConfigTextThatIsBlankOrNotText) {
  // Whitespace only, the empty string, null and an object all count as no text and give 502 with
  // one message.
  for (const char* data : {R"("  \n\t")", R"("")", "null", R"({"a": {}})"}) {
    SCOPED_TRACE(data);
    router_.clearFaults();
    client_->cache().invalidate("");
    answerWith("/retrieve", {}, data);
    Answer a = call(handleConfigRaw);
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.doc, json({{"error", "the router returned no config text"}}));
  }
}

TEST_F(ViewsTest, WireGuardConfigurationThatIsEmptyShowsAsNull) {
  // An empty map, bare or wrapped under wireguard, answers config as null. The interfaces list
  // still has the one row from the op-mode text.
  for (const char* data : {"{}", R"({"wireguard": {}})"}) {
    SCOPED_TRACE(data);
    router_.clearFaults();
    client_->cache().invalidate("");
    answerWith("/retrieve", {"interfaces", "wireguard"}, data);
    Answer a = call(handleWireGuard);
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.doc["config"].is_null());
    EXPECT_EQ(a.doc["interfaces"].size(), 1u);
  }
  // A wrapped tag map is unwrapped.
  router_.clearFaults();
  client_->cache().invalidate("");
  answerWith("/retrieve", {"interfaces", "wireguard"}, R"({"wireguard": {"wg9": {"port": "1"}}})");
  EXPECT_EQ(call(handleWireGuard).doc["config"], json::parse(R"({"wg9": {"port": "1"}})"));
}

TEST_F(ViewsTest, ServicesComeSortedAndEmptyWithoutServiceConfiguration) {
  answerWith("/retrieve", {"service"}, R"({"ssh": {"port": "22"}, "dns": {}, "dhcp-server": {}})");
  Answer a = call(handleServices);
  // The names come out ascending whatever order the configured services were written in.
  EXPECT_EQ(column(a.doc["services"], "name"), (std::vector<std::string>{"dhcp-server", "dns", "ssh"}));

  json cfg = router_.config();
  // Without a service subtree the view answers an empty list, not an error.
  cfg.erase("service");
  router_.setConfig(cfg);
  router_.clearFaults();
  client_->cache().invalidate("");
  EXPECT_EQ(call(handleServices).body, "{\"services\":[]}\n");
}

TEST_F(ViewsTest, QosStatisticsLookUpTheInterfaceKindWhenEthernetFails) {
  json cfg = router_.config();
  // bond0 is a bonding interface, eth1 is ethernet, and ghost0 appears in no interfaces subtree.
  cfg["qos"] = json::parse(R"({"interface": {"bond0": {"egress": "SHAPE"}, "eth1": {"egress": "LAN"},
                                              "ghost0": {"egress": "X"}},
                               "policy": {"shaper": {"SHAPE": {"bandwidth": "100mbit"}}}})");
  cfg["interfaces"]["bonding"] = json::parse(R"({"bond0": {"member": {"interface": "eth3"}}})");
  router_.setConfig(cfg);
  // Canned text for bond0 gives qdisc noqueue and the counters 10/1 received and 20/2 sent.
  router_.setShow({"interfaces", "bonding", "bond0"},
                  "bond0: <BROADCAST,MULTICAST,MASTER,UP> mtu 1500 qdisc noqueue state UP\n"
                  "    RX:  bytes packets\n    10 1\n    TX:  bytes packets\n    20 2\n");

  Answer a = call(handleQosStats);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.doc["interfaces"]["bond0"], json::parse(R"({"policy": {"egress": "SHAPE"}, "qdisc": "noqueue",
                            "rx": {"bytes": 10, "packets": 1}, "tx": {"bytes": 20, "packets": 2}})"));
  // eth1 keeps the qdisc from the fixture's ethernet text.
  EXPECT_EQ(a.doc["interfaces"]["eth1"]["qdisc"], "mq");
  // An interface whose text cannot be read keeps only its policy.
  EXPECT_EQ(a.doc["interfaces"]["ghost0"], json::parse(R"({"policy": {"egress": "X"}})"));

  // bond0 is first tried as ethernet, then read as bonding once the kind map names it. The
  // expected list also pins two ethernet reads of ghost0.
  EXPECT_EQ(showRequests(), (std::vector<std::string>{"interfaces ethernet bond0", "interfaces bonding bond0",
                                                      "interfaces ethernet eth1", "interfaces ethernet ghost0",
                                                      "interfaces ethernet ghost0"}));
  // The kind map is read once: one read of the qos and one of the interfaces configuration.
  EXPECT_EQ(requestsTo("/retrieve"), 2u);
}

TEST_F(ViewsTest, InterfaceDetailsPassOverInterfacesThatCannotBeRead) {
  // eth2's text has no header line, eth3's read fails and lo's is refused. All three are left out,
  // and the rest keep their order.
  router_.setShow({"interfaces", "ethernet", "eth2"}, "this text has no header line\n    inet 10.0.0.1/8\n");
  router_.addFault(Fault::http500("/show").when([](const nlohmann::json& p) {
    return p["path"] == json::array({"interfaces", "ethernet", "eth3"});
  }));
  router_.addFault(Fault::refuse("gone", "/show").when([](const nlohmann::json& p) {
    return p["path"] == json::array({"interfaces", "loopback", "lo"});
  }));
  Answer a = call(handleInterfacesDetail);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(column(a.doc["interfaces"], "name"), (std::vector<std::string>{"eth0", "eth1", "wg0"}));

  router_.clearFaults();
  client_->cache().invalidate("");
  router_.addFault(Fault::http500("/show"));
  // When every op-mode read fails, the answer is still 200 with an empty list.
  EXPECT_EQ(call(handleInterfacesDetail).body, "{\"interfaces\":[]}\n");
}

TEST_F(ViewsTest, CollectInterfacesCachedAndFresh) {
  // true lets the op-mode texts come from the read cache. The first call costs one /show per
  // interface: six for the fixture.
  auto first = collectInterfaces(*client_, true);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.interfaces.size(), 6u);
  EXPECT_EQ(requestsTo("/show"), 6u);
  // Cached: the op-mode texts come from the read cache.
  auto again = collectInterfaces(*client_, true);
  EXPECT_EQ(again.interfaces, first.interfaces);
  EXPECT_EQ(requestsTo("/show"), 6u);
  // Fresh: one request per interface every time; the configuration still cached.
  router_.clearRequests();
  // false fetches each interface's text again, while the config read is still answered from the
  // cache, so no /retrieve is sent.
  auto fresh = collectInterfaces(*client_, false);
  EXPECT_EQ(fresh.interfaces, first.interfaces);
  EXPECT_EQ(requestsTo("/show"), 6u);
  EXPECT_EQ(requestsTo("/retrieve"), 0u);

  // With the config unreadable, err holds kInterfacesConfigUnavailable and the list is empty.
  router_.addFault(Fault::http500("/retrieve"));
  client_->cache().invalidate("");
  auto failed = collectInterfaces(*client_, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(*failed.err, kInterfacesConfigUnavailable);
  EXPECT_TRUE(failed.interfaces.empty());
}

TEST_F(ViewsTest, InterfaceKinds) {
  // Each interface name maps to the subtree it sits under in the interfaces config.
  EXPECT_EQ(interfaceKinds(*client_), (std::map<std::string, std::string>{{"eth0", "ethernet"},
                                                                          {"eth1", "ethernet"},
                                                                          {"eth2", "ethernet"},
                                                                          {"eth3", "ethernet"},
                                                                          {"lo", "loopback"},
                                                                          {"wg0", "wireguard"}}));
  client_->cache().invalidate("");
  // A member that is not an object, such as "odd", adds no entry.
  answerWith("/retrieve", {"interfaces"}, R"({"ethernet": {"eth0": {}}, "odd": "text", "bonding": {"bond0": {}}})");
  EXPECT_EQ(interfaceKinds(*client_), (std::map<std::string, std::string>{{"bond0", "bonding"}, {"eth0", "ethernet"}}));
  router_.clearFaults();
  client_->cache().invalidate("");
  router_.addFault(Fault::http500("/retrieve"));
  // A failed config read gives an empty map rather than an error.
  EXPECT_TRUE(interfaceKinds(*client_).empty());
}

// ---- secrets ---------------------------------------------------------------------

// What a caller below admin gets for the fixture's secrets.
TEST_F(ViewsTest, SecretsAreMaskedForCallersBelowAdmin) {
  // Handlers called directly get no role and answer as for a caller below admin.
  const std::string fixtureKey = "change-me-fixture-key";
  const std::string wgKey = "cHJpdmF0ZS1rZXktb2YtdGhlLXJvdXRlci1kb3VibGU=";

  Answer keys = call(handleConfig, "/?path=service/https/api/keys");
  EXPECT_EQ(keys.doc["id"]["quillbrace"]["key"], "********") << keys.body;
  // A path ending at the secret leaf answers it wrapped under its last word, still masked.
  Answer leaf = call(handleConfig, "/?path=service/https/api/keys/id/quillbrace/key");
  EXPECT_EQ(leaf.status, 200);
  EXPECT_EQ(leaf.doc, json({{"key", "********"}}));
  Answer whole = call(handleConfig);
  // Password hashes and container environment values are masked, while other leaves such as
  // host-name pass unchanged.
  EXPECT_EQ(whole.doc["system"]["login"]["user"]["vyos"]["authentication"]["encrypted-password"], "********");
  EXPECT_EQ(whole.doc["container"]["name"]["uptime-kuma"]["environment"]["UPTIME_KUMA_PORT"]["value"], "********");
  EXPECT_EQ(whole.doc["system"]["host-name"], "vyos-lab");

  Answer commands = call(handleConfigCommands);
  // Masking also holds in the commands and raw text forms, with the mask inside the quotes.
  EXPECT_NE(commands.doc.get<std::string>().find("set service https api keys id quillbrace key '********'"),
            std::string::npos);
  Answer raw = call(handleConfigRaw, "/?path=service/https");
  EXPECT_NE(raw.doc["config"].get<std::string>().find("key ********"), std::string::npos) << raw.body;

  Answer services = call(handleServices);
  Answer ifaces = call(handleInterfaces);
  EXPECT_EQ(ifaces.doc["config"]["wireguard"]["wg0"]["private-key"], "********");
  // Only the private key is masked; the peer's public key passes unchanged.
  EXPECT_EQ(ifaces.doc["config"]["wireguard"]["wg0"]["peer"]["phone"]["public-key"],
            "aGVsbG8tcGhvbmUtcHVibGljLWtleS0wMDAwMDAwMDA=");
  Answer wg = call(handleWireGuard);
  EXPECT_EQ(wg.doc["config"]["wg0"]["private-key"], "********");
  Answer containers = call(handleContainers);
  EXPECT_EQ(containers.doc["config"]["name"]["adguard"]["environment"]["TZ"]["value"], "********");
  EXPECT_EQ(containers.doc["config"]["name"]["adguard"]["image"], "docker.io/adguard/adguardhome:latest");

  // No answer may hold either key or "$6$" anywhere in its body.
  for (const Answer* a : {&keys, &leaf, &whole, &commands, &raw, &services, &ifaces, &wg, &containers}) {
    EXPECT_EQ(a->body.find(fixtureKey), std::string::npos) << a->body;
    EXPECT_EQ(a->body.find(wgKey), std::string::npos) << a->body;
    EXPECT_EQ(a->body.find("$6$"), std::string::npos) << a->body;
  }
  // The cached configuration itself stays unmasked for the agent's own use.
  EXPECT_EQ(configOf(*client_, {"service", "https", "api", "keys"})["id"]["quillbrace"]["key"], fixtureKey);
}

// ---- through the route table, behind the role gate -------------------------------

class ViewRoutesTest : public ViewsTest {
 protected:
  // Opens a store in a scratch directory and writes one token per role. It then builds the route
  // table with a role gate over that store, the client, the store and the staging area.
  void SetUp() override {
    ViewsTest::SetUp();
    store_ = OpenStore(dir_.path());
    for (const auto& [name, role] :
         {std::pair{"viewer", RoleViewer}, {"operator", RoleOperator}, {"admin", RoleAdmin}}) {
      tokens_[name] = qb::testing::makeToken(name, role);
    }
    // The tokens must be stored before any request, since the gate resolves bearer secrets through
    // the store.
    ASSERT_TRUE(store_
                    ->Write([&](State& s) {
                      for (const auto& [name, t] : tokens_) s.tokens.push_back(t.record);
                    })
                    .ok());
    table_ = routeTable(qbtest::testRouteDeps(
                            {.gate = roleGate(store_), .client = client_, .store = store_, .staging = area_}))
                 .handler;
  }

  // A GET through the route table; role empty: no credentials.
  Answer get(const std::string& target, const std::string& role) {
    http::Request req = qb::testing::makeRequest("GET", target);
    // An empty role sends no Authorization header; any other role must be one of the three token
    // names, since at() throws otherwise.
    if (!role.empty()) req.headers.add("Authorization", "Bearer " + tokens_.at(role).secret);
    return qb::testing::answerOf(table_, std::move(req));
  }

  // dir_ is declared before store_, so the store is destroyed before its directory.
  qbtest::ScratchDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<StagingArea> area_ = std::make_shared<StagingArea>();  // the table's staging area
  std::map<std::string, qb::testing::TokenFixture> tokens_;
  http::Handler table_;
};

// Each view answers 401 without credentials. A viewer gets 200, except /api/qos, which may answer
// 502 because the fixture has no QoS.
TEST_F(ViewRoutesTest, EveryViewIsRegisteredForViewers) {
  const char* targets[] = {
      "/api/version",
      "/api/config",
      "/api/config/commands",
      "/api/config/raw",
      "/api/interfaces",
      "/api/interfaces/stats",
      "/api/interfaces/detail",
      "/api/neighbors",
      "/api/routes",
      "/api/dhcp/leases",
      "/api/dhcp/reservations",
      "/api/dns",
      "/api/firewall/rules",
      "/api/firewall/stats",
      "/api/firewall/groups",
      "/api/nat/rules",
      "/api/nat/stats",
      "/api/qos",
      "/api/qos/stats",
      "/api/conntrack/stats",
      "/api/wireguard",
      "/api/containers",
      "/api/services",
      "/api/processes",
      "/api/pki",
      "/api/ntp",
  };
  for (const char* t : targets) {
    EXPECT_EQ(get(t, "").status, 401) << t;
    Answer a = get(t, "viewer");
    EXPECT_TRUE(a.status == 200 || (std::string_view(t) == "/api/qos" && a.status == 502)) << t << " " << a.status;
  }
  // The fixture has no QoS: the router refuses the empty path with an HTTP error.
  EXPECT_EQ(get("/api/qos", "viewer").doc["error"].get<std::string>().rfind("failed: VyOS API answered HTTP 400:", 0),
            0u);
}

TEST_F(ViewRoutesTest, OnlyAdministratorsSeeSecrets) {
  struct Case {
    const char* target;
    std::function<std::string(const json&)> value;  // the secret as answered
    std::string secret;                             // as the router holds it
  };
  const std::string apiKey = "change-me-fixture-key";
  const std::string wgKey = "cHJpdmF0ZS1rZXktb2YtdGhlLXJvdXRlci1kb3VibGU=";
  // For text views, returns the needle if the text (a string answer or its config member) holds
  // it, and "masked" otherwise, so the result can be compared with the secret.
  auto in = [](const std::string& needle) {
    return [needle](const json& d) {
      std::string text = d.is_string() ? d.get<std::string>() : d["config"].get<std::string>();
      return text.find(needle) != std::string::npos ? needle : std::string("masked");
    };
  };
  const Case cases[] = {
      {"/api/config?path=service/https/api/keys",
       [](const json& d) { return d["id"]["quillbrace"]["key"].get<std::string>(); }, apiKey},
      {"/api/config?path=%5B%22service%22%2C%22https%22%2C%22api%22%2C%22keys%22%2C%22id%22%5D",
       [](const json& d) { return d["id"]["quillbrace"]["key"].get<std::string>(); }, apiKey},
      {"/api/config/commands?path=service/https", in("key '" + apiKey + "'"), "key '" + apiKey + "'"},
      {"/api/config/raw?path=service", in("key " + apiKey), "key " + apiKey},
      {"/api/services",
       [](const json& d) {
         return d["services"][2]["config"]["api"]["keys"]["id"]["quillbrace"]["key"].get<std::string>();
       },
       apiKey},
      {"/api/interfaces",
       [](const json& d) { return d["config"]["wireguard"]["wg0"]["private-key"].get<std::string>(); }, wgKey},
      {"/api/wireguard", [](const json& d) { return d["config"]["wg0"]["private-key"].get<std::string>(); }, wgKey},
      {"/api/containers",
       [](const json& d) {
         return d["config"]["name"]["uptime-kuma"]["environment"]["TZ"]["value"].get<std::string>();
       },
       "Europe/Berlin"},
  };
  for (const auto& c : cases) {
    // Only admin sees the secret as the router holds it. Viewer and operator answers hold the mask
    // and neither key anywhere in the body.
    for (const char* role : {"viewer", "operator", "admin"}) {
      SCOPED_TRACE(std::string(c.target) + " as " + role);
      Answer a = get(c.target, role);
      ASSERT_EQ(a.status, 200) << a.body;
      std::string seen = c.value(a.doc);
      if (std::string_view(role) == "admin") {
        EXPECT_EQ(seen, c.secret);
      } else {
        EXPECT_NE(seen, c.secret);
        EXPECT_NE(a.body.find("********"), std::string::npos);
        EXPECT_EQ(a.body.find(apiKey), std::string::npos);
        EXPECT_EQ(a.body.find(wgKey), std::string::npos);
      }
    }
  }
  // An administrator's answer is the router's data unchanged.
  EXPECT_EQ(get("/api/config", "admin").doc, router_.config());
}

// The libcurl write callback. Returning size*n tells libcurl every byte was taken; a smaller count
// would end the transfer with an error.
size_t collectBody(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// GET over loopback HTTP with a bearer token.
std::pair<long, std::string> httpGet(const std::string& url, const std::string& token) {
  // status stays 0 when the transfer itself fails, since the response code is read only on
  // CURLE_OK.
  std::string body;
  long status = 0;
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  // NOSIGNAL keeps libcurl from using signals for its timeout, which is needed when it runs
  // outside the main thread.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // An empty proxy keeps any proxy from the environment out of the loopback request.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return {status, body};
}

TEST_F(ViewRoutesTest, SecretsOnTheWire) {
  qb::testing::LogCapture logs;
  http::ServerConfig cfg;
  // Port 0 lets the system pick a free port; server.port() gives the one chosen.
  cfg.addr = "127.0.0.1:0";
  // The table is wrapped in the server's observation, security header and panic recovery handlers,
  // so masking is checked on the bytes actually sent.
  http::Server server(cfg, recoverPanics(securityHeaders(observe(table_))));
  server.listen();
  std::thread serving([&] { server.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string target = base + "/api/config/commands?path=service/https/api";
  const std::string plain = "set service https api keys id quillbrace key 'change-me-fixture-key'";
  const std::string masked = "set service https api keys id quillbrace key '********'";
  for (const char* role : {"viewer", "operator", "admin"}) {
    SCOPED_TRACE(role);
    auto [status, body] = httpGet(target, tokens_.at(role).secret);
    EXPECT_EQ(status, 200);
    json doc = json::parse(body, nullptr, false);
    ASSERT_TRUE(doc.is_string()) << body;
    const bool admin = std::string_view(role) == "admin";
    // Both roles below admin get the key line masked. The rest line after it is the same for all
    // three roles.
    EXPECT_EQ(doc.get<std::string>(),
              admin ? plain + "\nset service https api rest" : masked + "\nset service https api rest");
  }
  // An unknown token is refused with 401.
  EXPECT_EQ(httpGet(target, "qb_wrong").first, 401);
  // The deadline bounds the shutdown; join then waits for serve to return.
  server.shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
}

TEST_F(ViewRoutesTest, NoPathOrQuotingTrickShowsAViewerASecret) {
  const std::string apiKey = "change-me-fixture-key";
  const std::string wgKey = "cHJpdmF0ZS1rZXktb2YtdGhlLXJvdXRlci1kb3VibGU=";
  // A masked read fills the cache; the same words joined by the unit
  // separator into one word are refused, not served from that entry.
  Answer masked = get("/api/config?path=service/https/api/keys/id", "viewer");
  ASSERT_EQ(masked.status, 200) << masked.body;
  EXPECT_EQ(masked.body.find(apiKey), std::string::npos);
  for (const char* view : {"/api/config", "/api/config/commands", "/api/config/raw"}) {
    // The unit separator, as %1F in a slash path or inside a JSON word, and a line feed in a word
    // are refused with 400 by all three config views.
    for (const char* path : {"?path=service%1Fhttps%1Fapi%1Fkeys%1Fid", "?path=%5B%22service%1Fhttps%22%2C%22api%22%5D",
                             "?path=system/host%0Aname"}) {
      Answer a = get(std::string(view) + path, "viewer");
      EXPECT_EQ(a.status, 400) << view << path << ": " << a.body;
      EXPECT_EQ(a.body.find(apiKey), std::string::npos) << view << path;
    }
  }

  // The router prints a quote inside a value without escaping it, and a
  // line feed as it is; neither opens the way to the lines after it.
  json cfg = router_.config();
  // The router prints the apostrophe unescaped and the banner's line feed as it is.
  cfg["interfaces"]["ethernet"]["eth0"]["description"] = "Bob's uplink";
  cfg["system"]["login"]["banner"]["pre-login"] = "line one\nline two 'quoted";
  router_.setConfig(cfg);
  // Drops the cached config so the next read sees the changed one.
  client_->invalidateConfig();
  Answer cmds = get("/api/config/commands", "viewer");
  ASSERT_EQ(cmds.status, 200) << cmds.body;
  ASSERT_TRUE(cmds.doc.is_string());
  const std::string text = cmds.doc.get<std::string>();
  // The description line comes through as the router printed it.
  EXPECT_NE(text.find("set interfaces ethernet eth0 description 'Bob's uplink'"), std::string::npos) << text;
  EXPECT_EQ(text.find(apiKey), std::string::npos) << text;
  EXPECT_EQ(text.find(wgKey), std::string::npos) << text;
  // The text after the banner's line feed must not appear as a line of its own.
  EXPECT_EQ(text.find("line two"), std::string::npos) << text;
  Answer admin = get("/api/config/commands", "admin");
  EXPECT_NE(admin.doc.get<std::string>().find(apiKey), std::string::npos);
}

TEST_F(ViewRoutesTest, StagedOperationsAndAuditedCommandsAreMaskedBelowAdmin) {
  // A staged secret and an audited command line holding the same secret.
  area_->Add({{"set", {"service", "https", "api", "keys", "id", "ci", "key", "s3cr3t-key"}},
              {"set", {"system", "host-name", "edge1"}}});
  AuditEntry e;
  e.actor = "reconcile-loop";
  e.operation = "reconcile";
  e.commands = {"set service https api keys id ci key s3cr3t-key", "set system host-name edge1"};
  e.success = true;
  store_->Record(e);
  for (const char* role : {"viewer", "operator", "admin"}) {
    const bool admin = std::string_view(role) == "admin";
    Answer staged = get("/api/staged", role);
    ASSERT_EQ(staged.status, 200) << role;
    // Only admin sees the secret. The other roles get the mask in quotes in the commands and bare
    // as the last word of the op's path, and the host-name line is unchanged.
    EXPECT_EQ(staged.body.find("s3cr3t-key") != std::string::npos, admin) << role << ": " << staged.body;
    EXPECT_EQ(staged.doc["commands"][0], admin ? "set service https api keys id ci key s3cr3t-key"
                                               : "set service https api keys id ci key '********'")
        << role;
    EXPECT_EQ(staged.doc["ops"][0]["path"].back(), admin ? "s3cr3t-key" : "********") << role;
    EXPECT_EQ(staged.doc["commands"][1], "set system host-name edge1") << role;
    Answer audit = get("/api/audit", role);
    ASSERT_EQ(audit.status, 200) << role;
    // The audit answer follows the same rule for its command lines.
    EXPECT_EQ(audit.body.find("s3cr3t-key") != std::string::npos, admin) << role << ": " << audit.body;
  }
  // The stored entry keeps its lines as they were.
  EXPECT_EQ(store_->RecentAudit(1)[0].commands, e.commands);
}

}  // namespace
}  // namespace qb::views
