/*
 * Tests the metrics text output, first in memory and then from a running agent. renderMetrics
 * reads a Seed through the getters that Seed::sources builds, and stableScrape pins the uptime so
 * whole scrapes can be compared byte for byte against fixed expected texts. The tests cover the
 * empty scrape, a fully seeded scrape, label quoting in promLabel, and the handler's status and
 * headers. A final test starts real agent processes against a router double. It checks that
 * anonymous scrapes are refused unless metrics are public, and that promtool accepts the scrape
 * apart from one tolerated complaint.
 */
#include "agent/exposition.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "core/agent_process.hpp"
#include "core/http/frame_support.hpp"
#include "core/base/text.hpp"
#include "router_double/router_double.hpp"
#include "support/eventually.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A scrape with its one moving value, the uptime, checked and fixed to 0.
std::string stableScrape(const MetricsSources& s) {
  // Uptime is the only value that differs between two renders of the same sources, so it is the
  // only one rewritten here.
  std::string text = renderMetrics(s);
  // The newline on both sides anchors the pattern to a whole line. Text that merely ends in this
  // name, such as a label value, cannot match. Being static, the regex is compiled only once.
  static const std::regex uptime("\nquillbrace_uptime_seconds [0-9]+\n");
  // Asserting that the line is present first makes a missing uptime fail here. Otherwise it would
  // show up later as a puzzling whole-text difference.
  EXPECT_TRUE(std::regex_search(text, uptime)) << text;
  // After this rewrite every expected text can spell the line as "quillbrace_uptime_seconds 0".
  return std::regex_replace(text, uptime, "\nquillbrace_uptime_seconds 0\n");
}

// Seed holds the test inputs. Its getters capture this, so each render reads the fields as they
// are at that moment. Any MetricsSources built from a Seed must not outlive it, and the Seed must
// not be moved while they are in use.
struct Seed {
  Metrics metrics;
  size_t staged = 0;
  // Left as nullopt, the three desired-state families are left out of the scrape entirely, as
  // kEmptyScrape shows. Any value makes them appear.
  std::optional<DesiredGauges> desired;
  AccountCounts accounts;
  // Interface rate lines come out in key order, eth0 before wg0, whatever order they were inserted
  // in.
  std::map<std::string, InterfaceRate> rates;

  MetricsSources sources() {
    return MetricsSources{metrics, [this] { return staged; }, [this] { return desired; }, [this] { return accounts; },
                          [this] { return rates; }};
  }
};

// The render of a default Seed. Families whose series all carry labels print only their HELP and
// TYPE lines. Unlabelled counters and gauges print 0. The desired-state and interface families are
// absent.
const char* const kEmptyScrape = R"(# HELP quillbrace_up 1 when the agent is serving.
# TYPE quillbrace_up gauge
quillbrace_up 1
# HELP quillbrace_uptime_seconds Agent process uptime.
# TYPE quillbrace_uptime_seconds gauge
quillbrace_uptime_seconds 0
# HELP quillbrace_http_requests_total HTTP requests by method, route and status.
# TYPE quillbrace_http_requests_total counter
# HELP quillbrace_http_request_duration_seconds Request latency.
# TYPE quillbrace_http_request_duration_seconds histogram
# HELP quillbrace_oidc_assertions_total Single sign-on assertions by outcome: ok, failure (the protocol broke), refused (an identity was told no).
# TYPE quillbrace_oidc_assertions_total counter
# HELP quillbrace_oidc_roles_total Role handed out at each successful single sign-on, by role.
# TYPE quillbrace_oidc_roles_total counter
# HELP quillbrace_vyos_calls_total Calls to the VyOS API.
# TYPE quillbrace_vyos_calls_total counter
quillbrace_vyos_calls_total 0
# HELP quillbrace_vyos_failures_total VyOS API calls that errored.
# TYPE quillbrace_vyos_failures_total counter
quillbrace_vyos_failures_total 0
# HELP quillbrace_audit_denials_dropped_total Role-gate refusals not written to the audit log (beyond 30 per principal per minute).
# TYPE quillbrace_audit_denials_dropped_total counter
quillbrace_audit_denials_dropped_total 0
# HELP quillbrace_staged_operations Pending config operations.
# TYPE quillbrace_staged_operations gauge
quillbrace_staged_operations 0
# HELP quillbrace_users Configured user accounts.
# TYPE quillbrace_users gauge
quillbrace_users 0
# HELP quillbrace_sessions_active Live browser sessions.
# TYPE quillbrace_sessions_active gauge
quillbrace_sessions_active 0
# HELP quillbrace_api_tokens Issued API tokens.
# TYPE quillbrace_api_tokens gauge
quillbrace_api_tokens 0
)";

TEST(Exposition, BeforeAnyRequestOnlyTheFamilyLinesStand) {
  Seed seed;
  EXPECT_EQ(stableScrape(seed.sources()), kEmptyScrape);
}

// Worked example for /api/interfaces: 100ms falls in le="0.1" because a bound counts as reached,
// and 12s passes le="10" so only +Inf counts it, giving 2. The sum is 0.1 + 12 = 12.100000,
// printed with six decimals. Request lines follow "method|route|status" order, so
// "/api/interfaces/history" sorts first because '/' sorts before '|'. The histogram lines put the
// shorter route first instead.
TEST(Exposition, WholeScrapeOfASeededAgent) {
  Seed seed;
  seed.metrics.observe("GET", "/health", 200, 3ms);
  seed.metrics.observe("GET", "/api/interfaces", 200, 100ms);         // a bound is inclusive
  seed.metrics.observe("GET", "/api/interfaces", 502, 12s);           // beyond the last bound
  seed.metrics.observe("GET", "/api/interfaces/history", 200, 20ms);  // keys sort as "method|route|status"
  // Two calls give calls_total 2, and one of them is counted in failures_total.
  seed.metrics.recordVyOS(false);
  seed.metrics.recordVyOS(true);
  // Outcomes are counted per label and printed in label order, so "ok" 2 comes before "refused" 1.
  seed.metrics.oidcAssertion("refused");
  seed.metrics.oidcAssertion("ok");
  seed.metrics.oidcAssertion("ok");
  seed.metrics.recordDroppedDenial();
  // The first argument becomes the action label and the second the role label.
  seed.metrics.oidcRole("grant", "admin");
  seed.staged = 2;
  // The first field drives the drift gauge and the second the pending count. The managed gauge is
  // 1 simply because the optional is set.
  seed.desired = DesiredGauges{true, 3};
  // Maps in order to users 1, sessions_active 2 and api_tokens 3.
  seed.accounts = {1, 2, 3};
  // Rates print with two decimals, so 1234.5 becomes 1234.50 and 0.125 becomes 0.12. Note that the
  // interface families carry no HELP or TYPE lines.
  seed.rates = {{"wg0", {0, 0}}, {"eth0", {1234.5, 0.125}}};

  const std::string want = R"(# HELP quillbrace_up 1 when the agent is serving.
# TYPE quillbrace_up gauge
quillbrace_up 1
# HELP quillbrace_uptime_seconds Agent process uptime.
# TYPE quillbrace_uptime_seconds gauge
quillbrace_uptime_seconds 0
# HELP quillbrace_http_requests_total HTTP requests by method, route and status.
# TYPE quillbrace_http_requests_total counter
quillbrace_http_requests_total{method="GET",route="/api/interfaces/history",status="200"} 1
quillbrace_http_requests_total{method="GET",route="/api/interfaces",status="200"} 1
quillbrace_http_requests_total{method="GET",route="/api/interfaces",status="502"} 1
quillbrace_http_requests_total{method="GET",route="/health",status="200"} 1
# HELP quillbrace_http_request_duration_seconds Request latency.
# TYPE quillbrace_http_request_duration_seconds histogram
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="0.005"} 0
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="0.01"} 0
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="0.025"} 0
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="0.05"} 0
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="0.1"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="0.25"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="0.5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="1"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="2.5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="10"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces",le="+Inf"} 2
quillbrace_http_request_duration_seconds_sum{method="GET",route="/api/interfaces"} 12.100000
quillbrace_http_request_duration_seconds_count{method="GET",route="/api/interfaces"} 2
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="0.005"} 0
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="0.01"} 0
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="0.025"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="0.05"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="0.1"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="0.25"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="0.5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="1"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="2.5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="10"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/api/interfaces/history",le="+Inf"} 1
quillbrace_http_request_duration_seconds_sum{method="GET",route="/api/interfaces/history"} 0.020000
quillbrace_http_request_duration_seconds_count{method="GET",route="/api/interfaces/history"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="0.005"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="0.01"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="0.025"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="0.05"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="0.1"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="0.25"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="0.5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="1"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="2.5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="5"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="10"} 1
quillbrace_http_request_duration_seconds_bucket{method="GET",route="/health",le="+Inf"} 1
quillbrace_http_request_duration_seconds_sum{method="GET",route="/health"} 0.003000
quillbrace_http_request_duration_seconds_count{method="GET",route="/health"} 1
# HELP quillbrace_oidc_assertions_total Single sign-on assertions by outcome: ok, failure (the protocol broke), refused (an identity was told no).
# TYPE quillbrace_oidc_assertions_total counter
quillbrace_oidc_assertions_total{outcome="ok"} 2
quillbrace_oidc_assertions_total{outcome="refused"} 1
# HELP quillbrace_oidc_roles_total Role handed out at each successful single sign-on, by role.
# TYPE quillbrace_oidc_roles_total counter
quillbrace_oidc_roles_total{action="grant",role="admin"} 1
# HELP quillbrace_vyos_calls_total Calls to the VyOS API.
# TYPE quillbrace_vyos_calls_total counter
quillbrace_vyos_calls_total 2
# HELP quillbrace_vyos_failures_total VyOS API calls that errored.
# TYPE quillbrace_vyos_failures_total counter
quillbrace_vyos_failures_total 1
# HELP quillbrace_audit_denials_dropped_total Role-gate refusals not written to the audit log (beyond 30 per principal per minute).
# TYPE quillbrace_audit_denials_dropped_total counter
quillbrace_audit_denials_dropped_total 1
# HELP quillbrace_staged_operations Pending config operations.
# TYPE quillbrace_staged_operations gauge
quillbrace_staged_operations 2
# HELP quillbrace_desired_managed 1 when a desired-state file is being enforced.
# TYPE quillbrace_desired_managed gauge
quillbrace_desired_managed 1
# HELP quillbrace_desired_drift 1 when the router differs from its desired-state file.
# TYPE quillbrace_desired_drift gauge
quillbrace_desired_drift 1
# HELP quillbrace_desired_pending_ops Operations the desired-state loop wants applied.
# TYPE quillbrace_desired_pending_ops gauge
quillbrace_desired_pending_ops 3
# HELP quillbrace_users Configured user accounts.
# TYPE quillbrace_users gauge
quillbrace_users 1
# HELP quillbrace_sessions_active Live browser sessions.
# TYPE quillbrace_sessions_active gauge
quillbrace_sessions_active 2
# HELP quillbrace_api_tokens Issued API tokens.
# TYPE quillbrace_api_tokens gauge
quillbrace_api_tokens 3
quillbrace_interface_rx_bytes_per_second{interface="eth0"} 1234.50
quillbrace_interface_tx_bytes_per_second{interface="eth0"} 0.12
quillbrace_interface_rx_bytes_per_second{interface="wg0"} 0.00
quillbrace_interface_tx_bytes_per_second{interface="wg0"} 0.00
)";
  // The render reads the seeded fields and compares them with the whole expected text.
  EXPECT_EQ(stableScrape(seed.sources()), want);

  // A loop without drift still shows its gauges, at 0.
  seed.desired = DesiredGauges{false, 0};
  std::string clean = stableScrape(seed.sources());
  // Managed stays 1 even though the drift flag is now false, because it follows only the optional
  // being set.
  EXPECT_NE(clean.find("\nquillbrace_desired_managed 1\n"), std::string::npos);
  EXPECT_NE(clean.find("\nquillbrace_desired_drift 0\n"), std::string::npos);
  EXPECT_NE(clean.find("\nquillbrace_desired_pending_ops 0\n"), std::string::npos);
}

// promLabel wraps a value in double quotes. It escapes quote, backslash and newline. Tab, NUL, DEL
// and bytes that do not form valid UTF-8 each become "?". Well-formed multibyte UTF-8 is kept as
// is.
TEST(Exposition, LabelValues) {
  struct Case {
    std::string value, want;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/x", R"("/api/x")"},
           {"a\"b\\c\nd\te\xff"
            "f",
            R"("a\"b\\c\nd?e?f")"},
           {std::string("nul\0del\x7f", 8), R"("nul?del?")"},
           {"caf\xc3\xa9 \xef\xbf\xbd", "\"caf\xc3\xa9 ?\""},  // U+FFFD itself is written as "?"
           {"\xe2\x82", R"("??")"},                            // a cut sequence: one "?" per byte
       }) {
    // The input is streamed on failure so the offending case is visible.
    EXPECT_EQ(promLabel(c.value), c.want) << c.value;
  }
  // The single sign-on labels are quoted in the other form.
  Seed seed;
  // Outcome labels are escaped another way: the control byte becomes the four characters \x01
  // rather than "?".
  seed.metrics.oidcAssertion("we\"ird\x01");
  EXPECT_NE(renderMetrics(seed.sources()).find("quillbrace_oidc_assertions_total{outcome=\"we\\\"ird\\x01\"} 1\n"),
            std::string::npos);
}

TEST(Exposition, HandlerAnswersPrometheusText) {
  Seed seed;
  auto req = testing::makeRequest("GET", "/metrics");
  http::RecordingWriter w;
  // Called directly with a recording writer, so no server is involved.
  handleMetrics(seed.sources(), w, req);
  EXPECT_EQ(w.status, 200);
  // Version 0.0.4 names the Prometheus text exposition format that scrapers negotiate on.
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Only the first line is checked here, because the full body is covered by the render tests.
  EXPECT_TRUE(hasPrefix(w.body, "# HELP quillbrace_up 1 when the agent is serving.\n"));
}

}  // namespace
}  // namespace qb

namespace qb {
namespace {

// GET /metrics of a running agent, optionally with a bearer token.
std::pair<long, std::string> scrape(const std::string& addr, const std::string& bearer = "") {
  // With an empty bearer no Authorization header is sent, which makes the scrape anonymous.
  std::vector<std::string> headers;
  if (!bearer.empty()) headers.push_back("Authorization: Bearer " + bearer);
  return qbtest::httpGet("http://" + addr + "/metrics", headers);
}

// What Prometheus's own parser says about a scrape, one complaint a line.
std::vector<std::string> promtoolComplaints(const std::string& text, const std::string& dir) {
  // The text goes through a file inside the test's scratch directory, so each loop iteration keeps
  // its own copy.
  std::string file = dir + "/scrape.txt";
  std::ofstream(file) << text;
  // promtool reads the metrics from stdin. Merging stderr into stdout captures its complaints,
  // whichever stream they go to.
  std::string cmd = "promtool check metrics < " + file + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  // This is an EXPECT and not an ASSERT. A missing tool records a failure, the loop below is
  // skipped, and no complaints are returned.
  EXPECT_TRUE(p) << "promtool (Debian package prometheus) is needed";
  std::string out;
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  std::vector<std::string> lines;
  // Blank lines are dropped, so an accepted scrape yields an empty list.
  for (auto& l : split(out, "\n"))
    if (!trimSpace(l).empty()) lines.push_back(l);
  return lines;
}

// Runs the agent twice, once private and once with --metrics-public. The admin token always gets a
// 200, while the anonymous result depends on the flag.
TEST(ExpositionAgent, ScrapeIsForViewersUnlessPublicAndPromtoolAcceptsIt) {
  qbtest::RouterDouble router;
  router.start();
  const std::string token = "exposition-test-break-glass";
  // The router double is started once and shared by both agents.
  for (bool isPublic : {false, true}) {
    // A fresh data directory per run keeps account state, such as the first administrator, from
    // carrying over.
    qbtest::ScratchDir dir;
    std::vector<std::string> args{"--api-url", router.url(), "--api-key", "test-key", "--data-dir", dir.path()};
    if (isPublic) args.push_back("--metrics-public");
    std::string addr, what;
    auto agent = qbtest::startServing(args, {{"QUILLBRACE_ADMIN_TOKEN", token}}, addr, what);
    ASSERT_TRUE(agent) << what;

    auto [anonStatus, anonBody] = scrape(addr);
    auto [tokenStatus, body] = scrape(addr, token);
    // Without --metrics-public an anonymous scrape must get 401.
    EXPECT_EQ(anonStatus, isPublic ? 200 : 401) << anonBody;
    EXPECT_EQ(tokenStatus, 200);
    if (isPublic) {
      // Wait for the history's first rates, so that every family is present.
      auto hasRates = [&] {
        return body.find("quillbrace_interface_rx_bytes_per_second{interface=\"eth0\"}") != std::string::npos;
      };
      // The first scrape may come before the agent has sampled any interface rates. The retry then
      // re-scrapes for up to ten seconds.
      if (!hasRates()) {
        qbtest::eventually(
            [&] {
              // Scraping anonymously is allowed here only because this branch runs for the public
              // agent.
              body = scrape(addr).second;
              return hasRates();
            },
            10s);
      }
      // Requires that a GET /health answered 200 was recorded before this scrape.
      EXPECT_NE(body.find("quillbrace_http_requests_total{method=\"GET\",route=\"/health\",status=\"200\"}"),
                std::string::npos)
          << body;
      EXPECT_NE(body.find("quillbrace_users 1\n"), std::string::npos) << body;  // the first administrator
      // Only the two interface rate families may be reported, because they are rendered without
      // HELP lines. Any other complaint fails the test.
      for (const auto& line : promtoolComplaints(body, dir.path())) {
        bool allowed = line == "quillbrace_interface_rx_bytes_per_second no help text" ||
                       line == "quillbrace_interface_tx_bytes_per_second no help text";
        EXPECT_TRUE(allowed) << line << "\n" << body;
      }
    }
    // SIGTERM must lead to a clean shutdown with exit status 0.
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(), 0);
  }
}

}  // namespace
}  // namespace qb
