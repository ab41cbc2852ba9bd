// The Prometheus text exposition at GET /metrics: the request, latency,
// router-call and single sign-on counters, and gauges read from the staging
// area, the reconcile loop, the state store and the interface-rate history.
//
// A scrape is built whole while the metrics mutex is held, so requests that
// finish meanwhile wait for it. Inside it the sources are asked one after
// the other (staging area, reconcile loop, store, history); none of them
// ever waits for the metrics mutex, so the order cannot deadlock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.hpp"
#include "core/metrics.hpp"

namespace qb {

// The reconcile loop's drift, as the gauges show it.
struct DesiredGauges {
  bool drifted = false;
  int64_t ops = 0;
};

// The numbers of records in the state.
struct AccountCounts {
  size_t users = 0;
  size_t sessions = 0;  // expired ones included until the next write
  size_t tokens = 0;    // expired ones included
};

// The newest rates of one interface, bytes per second.
struct InterfaceRate {
  double rx = 0;
  double tx = 0;
};

// Where a scrape reads its gauges from. Every function must be set.
struct MetricsSources {
  Metrics& metrics;
  std::function<size_t()> staged;
  // nullopt when no desired-state file is enforced: the three desired-state
  // families are left out.
  std::function<std::optional<DesiredGauges>()> desired;
  std::function<AccountCounts()> accounts;
  std::function<std::map<std::string, InterfaceRate>()> rates;  // by interface name
};

// A label value in Prometheus form: quoted, with backslash, quote and line
// feed escaped, and other control characters, DEL, invalid UTF-8 bytes and
// U+FFFD each as "?".
std::string promLabel(std::string_view value);

// The whole scrape.
std::string renderMetrics(const MetricsSources& s);

// GET /metrics: 200, "text/plain; version=0.0.4; charset=utf-8".
void handleMetrics(const MetricsSources& s, http::ResponseWriter& w, http::Request& r);

}  // namespace qb
