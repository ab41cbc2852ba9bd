// The system, connection, commit-history and log views, and the service
// views, through the real server in front of the router double.
#include "views/system_views.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "router_views_support.hpp"

namespace qb::views {
namespace {

using qbtest::Fault;
using Strings = std::vector<std::string>;

// Adds nothing to the router-views fixture: get, post, the router_ double, the admin_, operator_
// and viewer_ identities, and the read and request helpers used below all come from it.
class SystemViewsTest : public qb::testing::RouterViewsFixture {};

// Collects one field from each row in row order. A row without the key contributes an empty
// string, so comparing with an expected list checks the count and the order as well as the values.
Strings column(const json& rows, const std::string& key) {
  Strings out;
  for (const auto& r : rows) out.push_back(r.value(key, ""));
  return out;
}

// ---- system summary ---------------------------------------------------------------

TEST_F(SystemViewsTest, SystemSummaryGathersTheRouterTexts) {
  auto rep = get("/api/system");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // rfind with a start position of 0 is a starts-with test. The body must open with cpus, the
  // alphabetically first key, so the keys-ascending rule is checked on the wire rather than on the
  // parsed object.
  EXPECT_EQ(rep.body.rfind(R"({"cpus":)", 0), 0u) << "keys ascending";
  json d = rep.value();
  EXPECT_EQ(d["hostname"], "vyos-lab");
  EXPECT_EQ(d["version"]["Version"], "VyOS 2025.07.16-0020-rolling");
  EXPECT_EQ(d["version"]["Architecture"], "x86_64");
  // The uptime text is split into the uptime string and three load averages, each kept as the
  // router prints it, percent sign included.
  EXPECT_EQ(d["uptime"], json({{"uptime", "2d 3h 15m"}, {"load1", "4.0%"}, {"load5", "2.5%"}, {"load15", "2.0%"}}));
  EXPECT_EQ(d["memory"]["Total"], "7.6 GB");
  EXPECT_EQ(d["storage"], json::object());  // a table, not "key: value" lines
  // The CPU output yields one object per socket, holding that socket's key: value pairs as
  // strings.
  ASSERT_EQ(d["cpus"].size(), 1u);
  EXPECT_EQ(d["cpus"][0]["Socket"], "0");
  EXPECT_EQ(d["cpus"][0]["CPU(s)"], "4");
  // Image names come back in the router's listing order, not sorted.
  EXPECT_EQ(column(d["images"], "Name"), (Strings{"2025.07.16-0020-rolling", "1.4.1", "1.4.0"}));
  // Every raw entry holds the router's text for that section unchanged, next to the fields parsed
  // from it.
  EXPECT_EQ(d["raw"]["version"], *router_.show({"version"}));
  EXPECT_EQ(d["raw"]["cpu"], *router_.show({"hardware", "cpu"}));
  // There are six raw texts in all: version, uptime, memory, storage, cpu and image, as the next
  // test names them.
  EXPECT_EQ(d["raw"].size(), 6u);
}

TEST_F(SystemViewsTest, SystemSummaryWithOnlyTheVersion) {
  // The predicate sees each show request's payload and fails every path other than exactly
  // ["version"], so the version read is the only show that succeeds.
  router_.addFault(Fault::http500("/show").when(
      [](const nlohmann::json& p) { return p.value("path", json::array()) != json::array({"version"}); }));
  // Failing every /retrieve removes the configuration read. The host name comes from
  // configuration, as the next test shows by erasing it.
  router_.addFault(Fault::http500("/retrieve"));
  auto rep = get("/api/system");
  // A failed optional section still gives 200, because each one falls back to an empty value of
  // its own shape.
  ASSERT_EQ(rep.status, 200) << rep.body;
  json d = rep.value();
  EXPECT_EQ(d["hostname"], "");
  EXPECT_EQ(d["uptime"], json::object());
  EXPECT_EQ(d["memory"], json::object());
  EXPECT_EQ(d["storage"], json::object());
  EXPECT_EQ(d["cpus"], json::array());
  // images falls back to null while cpus falls back to an empty array, so a client must accept
  // both shapes.
  EXPECT_TRUE(d["images"].is_null());
  EXPECT_FALSE(d["version"].empty());
  // Each failed section leaves its raw text as an empty string rather than dropping the key.
  for (const char* k : {"uptime", "memory", "storage", "cpu", "image"}) EXPECT_EQ(d["raw"][k], "") << k;
}

TEST_F(SystemViewsTest, SystemSummaryWithoutAHostNameOrAVersion) {
  json cfg = router_.config();
  // A missing host-name node reads as an empty host name, not as an error.
  cfg["system"].erase("host-name");
  router_.setConfig(cfg);
  EXPECT_EQ(get("/api/system").value()["hostname"], "");

  forgetReads();
  // The version read is the one show the summary cannot do without: its failure turns the whole
  // view into a 502.
  router_.addFault(onShowPath(Fault::http500(), {"version"}));
  auto rep = get("/api/system");
  EXPECT_EQ(rep.status, 502);
  // The message joins a fixed prefix and the router's error text.
  EXPECT_EQ(rep.error(), std::string("failed to reach VyOS: ") + qb::testing::kRouterHTTP500);
}

// ---- connection table ----------------------------------------------------------------

TEST_F(SystemViewsTest, ConnectionTableGivesFlowsAndTheBusiestSources) {
  auto rep = get("/api/sessions");
  ASSERT_EQ(rep.status, 200) << rep.body;
  json d = rep.value();
  // count equals the number of parsed flows.
  EXPECT_EQ(d["count"], 4);
  ASSERT_EQ(d["flows"].size(), 4u);
  // bytes and packets add the original and reply directions. For this first flow that is 196223 +
  // 3304112 = 3500335 bytes and 1834 + 2461 = 4295 packets.
  EXPECT_EQ(d["flows"][0], json({{"src", "192.168.10.101"},
                                 {"srcPort", "51532"},
                                 {"dst", "192.0.2.80"},
                                 {"dstPort", "443"},
                                 {"protocol", "tcp"},
                                 {"state", "ESTABLISHED"},
                                 {"timeout", "431999"},
                                 {"bytes", 196223u + 3304112u},
                                 {"packets", 1834u + 2461u}}));
  // A flow without ports keeps the whole cell as its address.
  EXPECT_EQ(d["flows"][3]["src"], "192.168.20.7");
  EXPECT_EQ(d["flows"][3]["srcPort"], "");
  EXPECT_EQ(d["talkers"], json::parse(R"([
    {"address": "192.168.10.101", "flows": 2, "bytes": 3500595, "packets": 4297},
    {"address": "192.168.10.50", "flows": 1, "bytes": 100130, "packets": 800},
    {"address": "192.168.20.7", "flows": 1, "bytes": 672, "packets": 8}])"));
  // On the wire each talker keeps the field order address, flows, bytes, packets, unlike the
  // ascending keys of the top-level object.
  EXPECT_NE(rep.body.find(R"({"address":"192.168.10.101","flows":2,"bytes":3500595,"packets":4297})"),
            std::string::npos)
      << "talkers in field order";
  // raw is the conntrack text exactly as the router gave it.
  EXPECT_EQ(d["raw"], *router_.show({"conntrack", "table", "ipv4"}));
}

TEST_F(SystemViewsTest, TalkersWithEqualBytesPutMoreFlowsFirst) {
  router_.setShow({"conntrack", "table", "ipv4"},
                  "Original src   Original dst  Original bytes  Reply bytes\n"
                  "-------------  ------------  --------------  -----------\n"
                  "10.0.0.1:1000  10.9.9.9:80               15            0\n"
                  "10.0.0.2:1000  10.9.9.9:80               10            0\n"
                  "10.0.0.2:1001  10.9.9.9:80                5          x\n");
  json d = get("/api/sessions").value();
  // With bytes tied at 15, the source with more flows comes first.
  EXPECT_EQ(column(d["talkers"], "address"), (Strings{"10.0.0.2", "10.0.0.1"}));
  EXPECT_EQ(d["talkers"][0]["bytes"], 15);
  EXPECT_EQ(d["talkers"][1]["bytes"], 15);
  EXPECT_EQ(d["flows"][0]["protocol"], "");  // a missing column reads as empty
}

TEST_F(SystemViewsTest, ConnectionTableThatIsNoTableOrCannotBeRead) {
  // The older layout has no dash line under its header.
  const std::string old = qb::testing::routerSample("show-conntrack-table-ipv4.txt");
  // Without the dash line the text is not read as a table. The answer is still 200, with no flows
  // and no talkers, and the text is kept in raw.
  router_.setShow({"conntrack", "table", "ipv4"}, old);
  auto rep = get("/api/sessions");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.value(), json({{"count", 0}, {"flows", json::array()}, {"raw", old}, {"talkers", json::array()}}));

  forgetReads();
  // A refused read, unlike the unreadable layout above, ends the view with a 502 carrying the
  // refusal message after the conntrack prefix.
  router_.addFault(onShowPath(Fault::refuse("conntrack is down"), {"conntrack", "table", "ipv4"}));
  rep = get("/api/sessions");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), "conntrack: conntrack is down");
}

// ---- commit history ---------------------------------------------------------------------

TEST_F(SystemViewsTest, CommitHistoryListsTheRevisions) {
  const std::string text = qb::testing::routerSample("show-system-commit.txt");
  router_.setShow({"system", "commit"}, text);
  auto rep = get("/api/history");
  ASSERT_EQ(rep.status, 200);
  json d = rep.value();
  EXPECT_EQ(d["raw"], text);
  // The sample holds eight revisions. Each becomes an object with a numeric revision, the time,
  // the user and the tool that made the commit.
  ASSERT_EQ(d["revisions"].size(), 8u);
  EXPECT_EQ(d["revisions"][2],
            json({{"revision", 2}, {"time", "2015-03-26 21:26:01"}, {"by", "root"}, {"via", "boot-config-loader"}}));
  // On the wire the fields keep the order revision, time, by, via.
  EXPECT_NE(rep.body.find(R"({"revision":0,"time":"2015-03-30 08:53:03","by":"vyos","via":"cli"})"), std::string::npos);

  forgetReads();
  router_.addFault(onShowPath(Fault::http500(), {"system", "commit"}));
  rep = get("/api/history");
  EXPECT_EQ(rep.status, 502);
  // A failed history read is fatal, with the commit history prefix before the router's error.
  EXPECT_EQ(rep.error(), std::string("commit history: ") + qb::testing::kRouterHTTP500);
}

TEST_F(SystemViewsTest, CommitDiffChecksTheRevision) {
  // Rejected forms are empty, negative, letters, a decimal, a trailing encoded space, an encoded
  // plus sign, hexadecimal and a number too large for 64 bits. The log view below accepts an
  // encoded plus sign, so the two parsers differ.
  for (const char* bad : {"", "-1", "abc", "1.5", "1%20", "%2B", "0x10", "99999999999999999999"}) {
    auto rep = get(std::string("/api/history/diff?rev=") + bad);
    EXPECT_EQ(rep.status, 400) << bad;
    EXPECT_EQ(rep.error(), "rev must be a non-negative revision number") << bad;
  }
  // A missing rev parameter is rejected the same way.
  EXPECT_EQ(get("/api/history/diff").status, 400);
  // Validation happens before any router read: none of the rejected requests reached the show
  // endpoint.
  EXPECT_TRUE(showRequests().empty());

  // Leading zeros are kept: 007 is passed to the router as written and echoed back as the string
  // revision, not rewritten to 7.
  router_.setShow({"system", "commit", "diff", "007"}, "+set system host-name 'lab7'\n");
  auto rep = get("/api/history/diff?rev=007");
  ASSERT_EQ(rep.status, 200) << rep.body;
  EXPECT_EQ(rep.value(), json({{"diff", "+set system host-name 'lab7'\n"}, {"revision", "007"}}));
  // showRequests renders each show path as its words joined by single spaces.
  EXPECT_EQ(showRequests(), (Strings{"system commit diff 007"}));

  router_.addFault(onShowPath(Fault::http500(), {"system", "commit", "diff", "3"}));
  rep = get("/api/history/diff?rev=3");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), std::string("commit diff: ") + qb::testing::kRouterHTTP500);
}

TEST_F(SystemViewsTest, CommitDiffOfARealCommit) {
  // A real commit through the configure endpoint as an administrator becomes revision 0, the
  // newest. Its diff holds the removed and the added host-name lines.
  ASSERT_EQ(post("/api/configure", R"([{"op": "set", "path": ["system", "host-name", "edge-1"]}])", admin_).status,
            200);
  auto rep = get("/api/history/diff?rev=0");
  ASSERT_EQ(rep.status, 200) << rep.body;
  std::string diff = rep.value()["diff"];
  EXPECT_NE(diff.find("-set system host-name 'vyos-lab'"), std::string::npos) << diff;
  EXPECT_NE(diff.find("+set system host-name 'edge-1'"), std::string::npos) << diff;
}

TEST_F(SystemViewsTest, CommitDiffShowsSecretsToAdministratorsOnly) {
  // The diff carries an API key in set form, encrypted passwords in indented configuration form,
  // and an empty plaintext password.
  const std::string diff =
      "-set service https api keys id quillbrace key 'old-key'\n"
      "+set service https api keys id quillbrace key 'new-key'\n"
      "+set system host-name 'edge-1'\n"
      "@@ -10,3 +10,3 @@\n"
      "-                encrypted-password $6$old\n"
      "+                encrypted-password $6$new\n"
      "                 plaintext-password \"\"\n";
  router_.setShow({"system", "commit", "diff", "1"}, diff);
  // Administrators get the diff byte for byte.
  EXPECT_EQ(get("/api/history/diff?rev=1", admin_).value()["diff"], diff);
  // For everyone else each secret value becomes eight asterisks on removed, added and context
  // lines alike. The empty plaintext password is masked too, so the mask does not reveal whether a
  // secret was empty. Other lines and the hunk header stay unchanged.
  const std::string masked =
      "-set service https api keys id quillbrace key '********'\n"
      "+set service https api keys id quillbrace key '********'\n"
      "+set system host-name 'edge-1'\n"
      "@@ -10,3 +10,3 @@\n"
      "-                encrypted-password ********\n"
      "+                encrypted-password ********\n"
      "                 plaintext-password \"********\"\n";
  // The viewer and the operator both get the masked text.
  for (const auto* who : {&viewer_, &operator_})
    EXPECT_EQ(get("/api/history/diff?rev=1", *who).value()["diff"], masked);
}

// ---- log tail ------------------------------------------------------------------------------

TEST_F(SystemViewsTest, LogLineCountAndLines) {
  // Each query is paired with the line count that must reach the router.
  struct Case {
    const char* query;
    const char* sent;  // the count the router is asked for
  };
  // Anything that is not a whole number of at least 1 falls back to 100: missing, empty, zero,
  // negative, trailing letters, a decimal, or a number too large to read. 10000 is capped at 5000,
  // and %2B7 decodes to +7, which is accepted as 7.
  const Case cases[] = {
      {"", "100"},
      {"?lines=", "100"},
      {"?lines=0", "100"},
      {"?lines=-3", "100"},
      {"?lines=abc", "100"},
      {"?lines=10abc", "100"},
      {"?lines=2.5", "100"},
      {"?lines=99999999999999999999", "100"},
      {"?lines=10000", "5000"},
      {"?lines=5000", "5000"},
      {"?lines=%2B7", "7"},
      {"?lines=1", "1"},
  };
  for (const auto& c : cases) {
    // Clearing the request log and the reads first leaves only this request's show in
    // showRequests.
    router_.clearRequests();
    forgetReads();
    auto rep = get(std::string("/api/log") + c.query);
    EXPECT_EQ(rep.status, 200) << c.query;
    EXPECT_EQ(showRequests(), (Strings{std::string("log tail ") + c.sent})) << c.query;
  }

  router_.setShow({"log", "tail", "4"}, "first line\n\n   \nsecond  line \nthird\n");
  auto rep = get("/api/log?lines=4");
  // Empty and space-only lines are dropped. Kept lines keep their inner and trailing spaces.
  EXPECT_EQ(rep.value(), json({{"lines", {"first line", "second  line ", "third"}}}));
  // lines=3 reads the tail text the router double already holds for 3. Its last entry is that
  // text's third line as written.
  rep = get("/api/log?lines=3");
  ASSERT_EQ(rep.value()["lines"].size(), 3u);
  EXPECT_EQ(rep.value()["lines"][2],
            "Dec 15 14:12:45 vyos-lab dhclient[1150]: bound to 203.0.113.45 -- renewal in 43200 seconds.");

  router_.setShow({"log", "tail", "9"}, "\n");
  // A text of only a newline gives an empty list, not one empty line.
  EXPECT_EQ(get("/api/log?lines=9").value(), json({{"lines", json::array()}}));
  // The fault is on the tail of 100, the count sent when lines is not given. It makes the view
  // fail with a 502 under the log prefix.
  router_.addFault(onShowPath(Fault::http500(), {"log", "tail", "100"}));
  forgetReads();
  rep = get("/api/log");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), std::string("log: ") + qb::testing::kRouterHTTP500);
}

// A line holding only Unicode white space is blank like an empty one.
TEST_F(SystemViewsTest, LogLinesOfUnicodeWhiteSpaceAreDropped) {
  // The blanks are a no-break space, an em space, an ideographic space, and a mix of them with
  // ASCII space and tab.
  for (const char* blank : {"\u00a0", "\u2003", "\u3000", " \u00a0\t\u2003 "}) {
    // The last line has text between no-break spaces, so it must be kept, with its no-break spaces
    // left as they are.
    router_.setShow({"log", "tail", "3"}, std::string("first\n") + blank + "\n\u00a0kept\u00a0\n");
    forgetReads();
    EXPECT_EQ(get("/api/log?lines=3").value(), json({{"lines", {"first", "\u00a0kept\u00a0"}}})) << blank;
  }
}

// ---- daemons and dynamic routing ------------------------------------------------------------

TEST_F(SystemViewsTest, DaemonsTellConfiguredFromNotConfigured) {
  const json cfg = router_.config();
  // Configured services come back with their configuration subtree and the status configured. A
  // service without configuration gets only the status.
  auto rep = get("/api/daemons");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // The router answers the unconfigured UPnP path with HTTP 400 "empty".
  EXPECT_EQ(rep.value(), json({{"dhcp", {{"config", cfg["service"]["dhcp-server"]}, {"status", "configured"}}},
                               {"dns", {{"config", cfg["service"]["dns"]}, {"status", "configured"}}},
                               {"upnp", {{"status", "not-configured"}}}}));

  // A refusal inside a successful answer, and data that is null, read as not configured.
  forgetReads();
  // A refusal reported inside a successful answer reads as not configured.
  router_.addFault(onConfigPath(Fault::refuse("no such node"), {"service", "dns"}));
  // A 200 answer whose data is null also reads as not configured, even with a non-JSON content
  // type.
  router_.addFault(onConfigPath(Fault::raw(200, R"({"success": true, "data": null, "error": null})", "text/html"),
                                {"service", "dhcp-server"}));
  rep = get("/api/daemons");
  EXPECT_EQ(rep.value()["dns"], json({{"status", "not-configured"}}));
  EXPECT_EQ(rep.value()["dhcp"], json({{"status", "not-configured"}}));

  // Any other failed read ends the view.
  forgetReads();
  router_.clearFaults();
  // An HTTP 500 on any of the configuration reads turns the whole view into a 502 named after that
  // service.
  router_.addFault(onConfigPath(Fault::http500(), {"service", "dhcp-server"}));
  rep = get("/api/daemons");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), std::string("dhcp: ") + qb::testing::kRouterHTTP500);
  router_.clearFaults();
  // HTTP 400 counts as not configured only with the empty-path answer noted above. This message
  // gives a 502 carrying the status code and the message instead.
  router_.addFault(
      onConfigPath(Fault::refuse("Specified configuration path is not valid", "", -1, 400), {"service", "upnp"}));
  forgetReads();
  rep = get("/api/daemons");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), "upnp: VyOS API answered HTTP 400: Specified configuration path is not valid");
}

TEST_F(SystemViewsTest, RoutingWithBGPAndWithoutOSPF) {
  json cfg = router_.config();
  // The neighbour password gives the masking something to hide.
  cfg["protocols"]["bgp"] = json::parse(
      R"({"system-as": "64512", "neighbor": {"192.0.2.2": {"remote-as": "64513", "password": "bgp-secret"}}})");
  router_.setConfig(cfg);
  auto rep = get("/api/routing");
  ASSERT_EQ(rep.status, 200);
  json d = rep.value();
  EXPECT_EQ(d["ospf"], json({{"status", "not-configured"}}));
  EXPECT_EQ(d["bgp"]["status"], "configured");
  EXPECT_EQ(d["bgp"]["config"]["system-as"], "64512");
  // Without admin_ the request gets the BGP password as eight asterisks, while the rest of the
  // configuration, such as system-as, stays readable.
  EXPECT_EQ(d["bgp"]["config"]["neighbor"]["192.0.2.2"]["password"], "********");
  // An administrator gets the subtree exactly as configured.
  EXPECT_EQ(get("/api/routing", admin_).value()["bgp"]["config"], cfg["protocols"]["bgp"]);

  // A failed read is no configuration, never an error.
  forgetReads();
  // Unlike the daemons view, a failed configuration read here is no error. Both protocols read as
  // not configured and the answer stays 200.
  router_.addFault(Fault::http500("/retrieve"));
  EXPECT_EQ(get("/api/routing").value(),
            json({{"bgp", {{"status", "not-configured"}}}, {"ospf", {{"status", "not-configured"}}}}));
}

// ---- LLDP, IPsec, OpenVPN ------------------------------------------------------------------------

TEST_F(SystemViewsTest, LLDPNeighborsAndTheNotConfiguredCases) {
  auto rep = get("/api/lldp");
  ASSERT_EQ(rep.status, 200);
  json d = rep.value();
  // The base router has no LLDP configuration, yet its neighbour show lists three devices, and
  // those are parsed all the same.
  EXPECT_TRUE(d["config"].is_null());
  EXPECT_EQ(d["configured"], false);
  EXPECT_EQ(column(d["neighbors"], "Device ID"), (Strings{"BR2.vyos.net", "BR3.vyos.net", "SW1.vyos.net"}));
  // status_error appears only when the show read failed for a reason other than LLDP not being
  // configured.
  EXPECT_FALSE(d.contains("status_error"));

  // Each case arranges the router, then gives the expected config (null meaning unconfigured), the
  // expected status_error if any, and the expected raw text.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    json config;
    std::optional<std::string> statusError;
    std::string raw;
  };
  const Case cases[] = {
      {"status text says not configured",
       [&] {
         // A neighbour text saying LLDP is not configured gives no neighbours and no error, and is
         // kept as raw.
         router_.setShow({"lldp", "neighbors"}, "LLDP is not configured\n");
       },
       nullptr, std::nullopt, "LLDP is not configured\n"},
      {"status read fails saying not configured",
       [&] {
         // An HTTP 400 refusal with the same words is no error either, but raw stays empty since
         // no text came back.
         router_.addFault(onShowPath(Fault::refuse("LLDP is not configured", "", -1, 400), {"lldp", "neighbors"}));
       },
       nullptr, std::nullopt, ""},
      {"status read fails otherwise",
       [&] {
         // Any other failure is reported in status_error while the view still answers 200.
         router_.addFault(onShowPath(Fault::http500(), {"lldp", "neighbors"}));
       },
       nullptr, std::string(qb::testing::kRouterHTTP500), ""},
      {"configured without a neighbour table",
       [&] {
         json cfg = router_.config();
         // Configuring LLDP with an empty neighbour text gives configured true, the configuration
         // subtree and no neighbours.
         cfg["service"]["lldp"] = json::parse(R"({"interface": {"eth1": {}}})");
         router_.setConfig(cfg);
         router_.setShow({"lldp", "neighbors"}, "");
       },
       json::parse(R"({"interface": {"eth1": {}}})"), std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Faults and reads are reset for every case. Shows and configuration set by an earlier case
    // stay in the router.
    router_.clearFaults();
    forgetReads();
    c.arrange();
    rep = get("/api/lldp");
    ASSERT_EQ(rep.status, 200);
    d = rep.value();
    EXPECT_EQ(d["config"], c.config);
    // configured is derived from whether a configuration subtree came back.
    EXPECT_EQ(d["configured"], !c.config.is_null());
    EXPECT_EQ(d["neighbors"], json::array());
    EXPECT_EQ(d["raw"], c.raw);
    EXPECT_EQ(d.contains("status_error"), c.statusError.has_value());
    if (c.statusError) {
      EXPECT_EQ(d["status_error"], *c.statusError);
    }
  }
}

TEST_F(SystemViewsTest, IPsecWithoutConfigurationNeverReadsTheConnections) {
  auto rep = get("/api/vpn/ipsec");
  ASSERT_EQ(rep.status, 200);
  json d = rep.value();
  EXPECT_TRUE(d["config"].is_null());
  EXPECT_EQ(d["configured"], false);
  // running comes from the SA text alone: the sample SAs make it true even though nothing is
  // configured.
  EXPECT_EQ(d["running"], true);
  EXPECT_EQ(column(d["sas"], "Connection"),
            (Strings{"RIGHT-tunnel-0", "RIGHT-tunnel-1", "RIGHT-tunnel-2", "RIGHT-tunnel-3"}));
  // Without configuration the connections text is not read, so the key is absent.
  EXPECT_FALSE(d.contains("connections"));
  EXPECT_FALSE(d.contains("status_error"));
  // The only show issued is the SA listing.
  EXPECT_EQ(showRequests(), (Strings{"vpn ipsec sa"}));
}

TEST_F(SystemViewsTest, IPsecConfiguredButNotRunning) {
  json cfg = router_.config();
  cfg["vpn"] = json::parse(R"({"ipsec": {"authentication": {"psk": {"office": {"secret": "psk-secret"}}},
                                        "interface": "eth0"}})");
  router_.setConfig(cfg);
  // The not-initialized text means not running. There are no SAs, and the text is kept as raw.
  router_.setShow({"vpn", "ipsec", "sa"}, "IPsec is not initialized\n");
  auto rep = get("/api/vpn/ipsec");
  ASSERT_EQ(rep.status, 200);
  json d = rep.value();
  EXPECT_EQ(d["configured"], true);
  EXPECT_EQ(d["running"], false);
  EXPECT_EQ(d["sas"], json::array());
  EXPECT_EQ(d["raw"], "IPsec is not initialized\n");
  // Configured IPsec also reads the connections text and returns it unchanged.
  EXPECT_EQ(d["connections"], *router_.show({"vpn", "ipsec", "connections"}));
  EXPECT_EQ(d["config"]["authentication"]["psk"]["office"]["secret"], "********");
  // The secret appears nowhere in the body, not only at the masked key.
  EXPECT_EQ(rep.body.find("psk-secret"), std::string::npos);

  // A failed SA read is reported; a failed connections read leaves the key out.
  forgetReads();
  // status_error takes the SA read's failure. The failed connections read is dropped silently,
  // with no error of its own.
  router_.addFault(onShowPath(Fault::http500(), {"vpn", "ipsec", "sa"}));
  router_.addFault(onShowPath(Fault::http500(), {"vpn", "ipsec", "connections"}));
  d = get("/api/vpn/ipsec").value();
  EXPECT_EQ(d["status_error"], qb::testing::kRouterHTTP500);
  EXPECT_EQ(d["running"], false);
  EXPECT_EQ(d["raw"], "");
  EXPECT_FALSE(d.contains("connections"));
}

TEST_F(SystemViewsTest, OpenVPNStatusIsReadOncePerMode) {
  // With no OpenVPN configuration no status is read, and status is an empty object.
  EXPECT_EQ(get("/api/vpn/openvpn").value(),
            json({{"config", nullptr}, {"configured", false}, {"status", json::object()}}));

  json cfg = router_.config();
  // Two server interfaces, one client and one without a mode.
  cfg["interfaces"]["openvpn"] = json::parse(R"({
    "vtun0": {"mode": "server", "local-port": "1194"},
    "vtun1": {"mode": "server", "local-port": "1195"},
    "vtun2": {"mode": "client"},
    "vtun3": {"description": "no mode yet"}})");
  router_.setConfig(cfg);
  forgetReads();
  router_.clearRequests();
  auto rep = get("/api/vpn/openvpn");
  ASSERT_EQ(rep.status, 200);
  json d = rep.value();
  EXPECT_EQ(d["configured"], true);
  EXPECT_EQ(d["config"], cfg["interfaces"]["openvpn"]);
  // The client mode has no status text on this router: nothing is added for it.
  EXPECT_EQ(d["status"], json({{"server", *router_.show({"openvpn", "server"})}}));
  Strings shows = showRequests();
  EXPECT_EQ(std::count(shows.begin(), shows.end(), "interfaces openvpn server"), 1);
  EXPECT_EQ(std::count(shows.begin(), shows.end(), "interfaces openvpn client"), 1);
  // There is one read per distinct mode: server once for two interfaces, client once, and none for
  // the interface without a mode, two reads in all.
  EXPECT_EQ(shows.size(), 2u);
}

TEST_F(SystemViewsTest, OpenVPNModeWhoseReadFailsIsReadOnce) {
  json cfg = router_.config();
  cfg["interfaces"]["openvpn"] = json::parse(R"({
    "vtun0": {"mode": "site-to-site"}, "vtun1": {"mode": "site-to-site"}, "vtun2": {"mode": "site-to-site"},
    "vtun3": {"mode": "server"}})");
  router_.setConfig(cfg);
  // Three interfaces share the failing site-to-site mode.
  router_.addFault(onShowPath(Fault::http500(), {"interfaces", "openvpn", "site-to-site"}));
  forgetReads();
  router_.clearRequests();
  json d = get("/api/vpn/openvpn").value();
  // The failed mode is left out of status, and the server mode is still read.
  EXPECT_EQ(d["status"], json({{"server", *router_.show({"openvpn", "server"})}}));
  // The failed mode is read once, not again for each interface. Reads follow the interfaces'
  // order, each mode at its first occurrence.
  EXPECT_EQ(showRequests(), (Strings{"interfaces openvpn site-to-site", "interfaces openvpn server"}));
}

// Status texts of Unicode white space only are blank: IPsec is not running
// and dynamic DNS without configuration is not configured.
TEST_F(SystemViewsTest, BlankStatusTextsOfUnicodeWhiteSpace) {
  // Each text is white space only under Unicode rules, with or without a trailing newline.
  for (const char* blank : {"\u00a0\n", "\u2003\u3000\n", "\u3000"}) {
    router_.setShow({"vpn", "ipsec", "sa"}, blank);
    router_.setShow({"dns", "dynamic", "status"}, blank);
    forgetReads();
    json ipsec = get("/api/vpn/ipsec").value();
    EXPECT_EQ(ipsec["running"], false) << blank;
    EXPECT_EQ(ipsec["sas"], json::array()) << blank;
    json ddns = get("/api/ddns").value();
    // The base router has no dynamic DNS configuration, so a blank status text leaves it not
    // configured.
    EXPECT_EQ(ddns["configured"], false) << blank;
  }
}

// ---- VRRP and dynamic DNS ------------------------------------------------------------------------

TEST_F(SystemViewsTest, VRRPWithoutHighAvailabilityIsNotRunning) {
  // The router answers the missing node with its "path is empty" text and
  // says that VRRP is not running.
  auto rep = get("/api/vrrp");
  ASSERT_EQ(rep.status, 200) << rep.body;
  // config and conntrack_sync are both null when their subtrees are absent, and the router's text
  // is kept in raw.
  EXPECT_EQ(rep.value(), json({{"config", nullptr},
                               {"conntrack_sync", nullptr},
                               {"groups", json::array()},
                               {"raw", "VRRP is not running\n"},
                               {"running", false}}));
  // A different not-available text is also read as not running.
  router_.setShow({"vrrp"}, "VRRP information is not available\n");
  forgetReads();
  EXPECT_EQ(get("/api/vrrp").value()["running"], false);
}

TEST_F(SystemViewsTest, VRRPGroups) {
  json cfg = router_.config();
  cfg["high-availability"] = json::parse(R"({"vrrp": {"group": {"LAN": {"interface": "eth1", "vrid": "10",
      "authentication": {"type": "plaintext-password", "password": "vrrp-pw"}}}}})");
  // conntrack-sync is configured so that its subtree shows up under conntrack_sync.
  cfg["service"]["conntrack-sync"] = json::parse(R"({"interface": {"eth1": {}}})");
  router_.setConfig(cfg);
  const std::string text = qb::testing::routerSample("show-vrrp.txt");
  router_.setShow({"vrrp"}, text);
  auto rep = get("/api/vrrp");
  ASSERT_EQ(rep.status, 200) << rep.body;
  json d = rep.value();
  // Groups are parsed from the sample text in its order, LAN then GUEST, with every field kept as
  // a string.
  EXPECT_EQ(d["running"], true);
  EXPECT_EQ(d["raw"], text);
  EXPECT_EQ(d["conntrack_sync"], cfg["service"]["conntrack-sync"]);
  // The VRRP authentication password is masked in the returned configuration.
  EXPECT_EQ(d["config"]["vrrp"]["group"]["LAN"]["authentication"]["password"], "********");
  EXPECT_EQ(d["groups"], json::parse(R"([
    {"name": "LAN", "interface": "eth1", "vrid": "10", "state": "MASTER", "priority": "200", "last_transition": "2h41m13s"},
    {"name": "GUEST", "interface": "eth1.20", "vrid": "20", "state": "BACKUP", "priority": "100", "last_transition": "2h41m9s"}])"));
  // On the wire each group keeps the field order name, interface, vrid, state.
  EXPECT_NE(rep.body.find(R"({"name":"LAN","interface":"eth1","vrid":"10","state":"MASTER")"), std::string::npos);
  EXPECT_FALSE(d.contains("status_error"));
}

TEST_F(SystemViewsTest, VRRPFailures) {
  // A failed VRRP show is not fatal. It gives no groups, not running, an empty raw and the failure
  // in status_error.
  router_.addFault(onShowPath(Fault::http500(), {"vrrp"}));
  json d = get("/api/vrrp").value();
  EXPECT_EQ(d["groups"], json::array());
  EXPECT_EQ(d["running"], false);
  EXPECT_EQ(d["raw"], "");
  EXPECT_EQ(d["status_error"], qb::testing::kRouterHTTP500);

  // A refusal inside a successful answer is no configuration.
  forgetReads();
  router_.clearFaults();
  // A refusal inside a successful high-availability read gives a null config and still 200.
  router_.addFault(onConfigPath(Fault::refuse("not today"), {"high-availability"}));
  auto rep = get("/api/vrrp");
  EXPECT_EQ(rep.status, 200);
  EXPECT_TRUE(rep.value()["config"].is_null());

  forgetReads();
  router_.clearFaults();
  // An HTTP 500 on the high-availability read is fatal: a 502 under that prefix.
  router_.addFault(onConfigPath(Fault::http500(), {"high-availability"}));
  rep = get("/api/vrrp");
  EXPECT_EQ(rep.status, 502);
  EXPECT_EQ(rep.error(), std::string("high-availability: ") + qb::testing::kRouterHTTP500);
}

TEST_F(SystemViewsTest, DynamicDNSConfiguredOrNot) {
  // This router has none and says so.
  auto rep = get("/api/ddns");
  ASSERT_EQ(rep.status, 200);
  // The router's not-configured text sets configured false and is kept as raw, with an empty
  // status list.
  EXPECT_EQ(rep.value(), json({{"config", nullptr},
                               {"configured", false},
                               {"raw", "Dynamic DNS is not configured\n"},
                               {"status", json::array()}}));

  // Configured, with a failed status read.
  json cfg = router_.config();
  cfg["service"]["dns"]["dynamic"] = json::parse(
      R"({"name": {"home": {"address": {"interface": "eth0"}, "host-name": "home.example.net", "password": "ddns-pw",
          "protocol": "dyndns2", "server": "members.example.net", "username": "me"}}})");
  router_.setConfig(cfg);
  // The configuration alone makes it configured. The failed status read leaves status and raw
  // empty.
  router_.addFault(onShowPath(Fault::http500(), {"dns", "dynamic", "status"}));
  forgetReads();
  json d = get("/api/ddns").value();
  EXPECT_EQ(d["configured"], true);
  EXPECT_EQ(d["status"], json::array());
  EXPECT_EQ(d["raw"], "");
  EXPECT_EQ(d["config"]["name"]["home"]["password"], "********");

  // No configuration read, but a status table: configured all the same.
  router_.clearFaults();
  // The configuration read fails with HTTP 500 here, yet the view still answers. A non-empty
  // status table is enough to mark it configured, with config null.
  router_.addFault(onConfigPath(Fault::http500(), {"service", "dns", "dynamic"}));
  router_.setShow({"dns", "dynamic", "status"},
                  "Hostname          IPv4 address    IPv4 status    Last update\n"
                  "----------------  --------------  -------------  -------------------\n"
                  "home.example.net  203.0.113.45    good           2026-12-15 13:58:40\n");
  forgetReads();
  d = get("/api/ddns").value();
  EXPECT_EQ(d["configured"], true);
  EXPECT_TRUE(d["config"].is_null());
  // Status rows are keyed by the table's column headers.
  EXPECT_EQ(column(d["status"], "IPv4 status"), (Strings{"good"}));
}

}  // namespace
}  // namespace qb::views
