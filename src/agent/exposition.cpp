/*
 * Builds the Prometheus text scrape of GET /metrics. renderMetrics does all its work inside one
 * read callback of the metrics registry: fixed single-sample families first, then the request,
 * latency and single sign-on families through requestFamilies, then gauges asked of the source
 * functions, then the interface rates. family writes the HELP and TYPE header, and single adds one
 * sample without labels. Maps keyed by several values are written in byte order of a joined key
 * text from byKeyText, so the line order does not depend on the map's own key order.
 */
#include "agent/exposition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/base/text.hpp"

namespace qb {

namespace {

void family(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The value goes through fmt as given, so a caller wanting a fixed precision passes a preformatted
// string: an uptime of 12.6 s is passed as "13".
template <class V>
void single(std::string& out, std::string_view name, std::string_view help, std::string_view type, V value) {
  family(out, name, help, type);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

// The entries of a counter map in ascending byte order of their key text
// (the label values joined by "|"), which is not the order of the map's
// own keys: "GET|/a/b" sorts before "GET|/a|...".
template <class Map, class KeyText>
std::vector<const typename Map::value_type*> byKeyText(const Map& m, KeyText text) {
  // Each entry pairs its computed key text with a pointer into m, so the result is only usable
  // while m is unchanged.
  std::vector<std::pair<std::string, const typename Map::value_type*>> keyed;
  keyed.reserve(m.size());
  for (const auto& kv : m) keyed.emplace_back(text(kv.first), &kv);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const typename Map::value_type*> out;
  out.reserve(keyed.size());
  for (const auto& [key, entry] : keyed) out.push_back(entry);
  return out;
}

void requestFamilies(std::string& out, const MetricsData& d) {
  family(out, "quillbrace_http_requests_total", "HTTP requests by method, route and status.", "counter");
  // A key such as GET, /api/x, 200 sorts as "GET|/api/x|200".
  auto requestText = [](const RequestKey& k) { return k.method + "|" + k.route + "|" + std::to_string(k.status); };
  for (const auto* e : byKeyText(d.requests, requestText)) {
    const auto& [k, n] = *e;
    fmt::format_to(std::back_inserter(out), "quillbrace_http_requests_total{{method={},route={},status={}}} {}\n",
                   promLabel(k.method), promLabel(k.route), promLabel(std::to_string(k.status)), n);
  }

  constexpr std::string_view kLatency = "quillbrace_http_request_duration_seconds";
  family(out, kLatency, "Request latency.", "histogram");
  auto routeText = [](const RouteKey& k) { return k.method + "|" + k.route; };
  for (const auto* e : byKeyText(d.durationBuckets, routeText)) {
    const auto& [k, slots] = *e;
    std::string labels = fmt::format("method={},route={}", promLabel(k.method), promLabel(k.route));
    // Bucket lines are cumulative while slots[i] counts only its own bucket: bounds {0.1, 1} with
    // slots {3, 2, 1} give le=0.1 → 3, le=1 → 5, +Inf → 6 and _count 6.
    uint64_t running = 0;
    for (size_t i = 0; i < durationBounds.size(); ++i) {
      running += slots[i];
      fmt::format_to(std::back_inserter(out), "{}_bucket{{{},le=\"{:g}\"}} {}\n", kLatency, labels, durationBounds[i],
                     running);
    }
    // slots holds one more entry than durationBounds, counting the requests above the highest
    // bound; it is added only into +Inf and _count.
    uint64_t total = running + slots[durationBounds.size()];
    double sum = 0;
    // A route with buckets but no recorded sum reports a sum of 0.
    if (auto it = d.durationSums.find(k); it != d.durationSums.end()) sum = it->second;
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{},le=\"+Inf\"}} {}\n", kLatency, labels, total);
    fmt::format_to(std::back_inserter(out), "{}_sum{{{}}} {:f}\n", kLatency, labels, sum);
    fmt::format_to(std::back_inserter(out), "{}_count{{{}}} {}\n", kLatency, labels, total);
  }

  family(out, "quillbrace_oidc_assertions_total",
         "Single sign-on assertions by outcome: ok, failure (the protocol broke), refused (an identity was told no).",
         "counter");
  // Outcomes are written in the map's own key order and quoted with quote, not promLabel.
  for (const auto& [outcome, n] : d.oidcAssertions)
    fmt::format_to(std::back_inserter(out), "quillbrace_oidc_assertions_total{{outcome={}}} {}\n", quote(outcome), n);
  family(out, "quillbrace_oidc_roles_total", "Role handed out at each successful single sign-on, by role.", "counter");
  auto roleText = [](const std::pair<std::string, std::string>& k) { return k.first + "|" + k.second; };
  for (const auto* e : byKeyText(d.oidcRoles, roleText)) {
    const auto& [key, n] = *e;
    fmt::format_to(std::back_inserter(out), "quillbrace_oidc_roles_total{{action={},role={}}} {}\n", quote(key.first),
                   quote(key.second), n);
  }
}

}  // namespace

std::string promLabel(std::string_view value) {
  std::string out = "\"";
  // Steps by the byte length decodeRune reports, so a multibyte character is copied whole; for
  // example, a"b becomes "a\"b" with its quotes.
  for (size_t i = 0; i < value.size();) {
    size_t len = 1;
    char32_t r = decodeRune(value, i, len);
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '"') {
      out += "\\\"";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r < 32 || r == 127 || r == 0xFFFD) {
      out += '?';
    } else {
      out.append(value.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string renderMetrics(const MetricsSources& s) {
  std::string out;
  s.metrics.read([&](const MetricsData& d) {
    single(out, "quillbrace_up", "1 when the agent is serving.", "gauge", 1);
    // Wall-clock time since startedAt, in fractional seconds; rounded to whole seconds by the
    // format below.
    double uptime = std::chrono::duration<double>(std::chrono::system_clock::now() - d.startedAt).count();
    single(out, "quillbrace_uptime_seconds", "Agent process uptime.", "gauge", fmt::format("{:.0f}", uptime));
    requestFamilies(out, d);
    single(out, "quillbrace_vyos_calls_total", "Calls to the VyOS API.", "counter", d.vyosCalls);
    single(out, "quillbrace_vyos_failures_total", "VyOS API calls that errored.", "counter", d.vyosFailures);
    single(out, "quillbrace_audit_denials_dropped_total",
           "Role-gate refusals not written to the audit log (beyond 30 per principal per minute).", "counter",
           d.auditDenialsDropped);
    single(out, "quillbrace_staged_operations", "Pending config operations.", "gauge", s.staged());
    // The three desired-state families are written only when the source returns a value.
    if (auto desired = s.desired()) {
      single(out, "quillbrace_desired_managed", "1 when a desired-state file is being enforced.", "gauge", 1);
      single(out, "quillbrace_desired_drift", "1 when the router differs from its desired-state file.", "gauge",
             desired->drifted ? 1 : 0);
      single(out, "quillbrace_desired_pending_ops", "Operations the desired-state loop wants applied.", "gauge",
             desired->ops);
    }
    AccountCounts accounts = s.accounts();
    single(out, "quillbrace_users", "Configured user accounts.", "gauge", accounts.users);
    single(out, "quillbrace_sessions_active", "Live browser sessions.", "gauge", accounts.sessions);
    single(out, "quillbrace_api_tokens", "Issued API tokens.", "gauge", accounts.tokens);
    // Rate lines carry no HELP or TYPE header: one rx and one tx line per interface, two decimals
    // each, in the map's order by name.
    for (const auto& [name, r] : s.rates()) {
      std::string label = promLabel(name);
      fmt::format_to(std::back_inserter(out), "quillbrace_interface_rx_bytes_per_second{{interface={}}} {:.2f}\n",
                     label, r.rx);
      fmt::format_to(std::back_inserter(out), "quillbrace_interface_tx_bytes_per_second{{interface={}}} {:.2f}\n",
                     label, r.tx);
    }
  });
  return out;
}

// The body is rendered in full before anything is written, so the metrics read has ended before
// the client is sent a byte.
void handleMetrics(const MetricsSources& s, http::ResponseWriter& w, http::Request&) {
  std::string body = renderMetrics(s);
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.writeHeader(200);
  w.write(body);
}

}  // namespace qb
