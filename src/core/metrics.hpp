// The request, router-call and single sign-on counters behind /metrics. The
// daemon makes one registry and hands it to the route table, its gate and
// the router clients; a test makes its own. One mutex guards everything; the
// exposition reads a whole scrape under the same mutex through read().
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/duration.hpp"
#include "core/base/thread_annotations.hpp"

namespace qb {

// Histogram bounds in seconds; each bound is inclusive. One more slot counts
// the requests above the last bound.
inline constexpr std::array<double, 11> durationBounds{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
inline constexpr size_t kDurationSlots = durationBounds.size() + 1;

// Counters are keyed by their label values as separate fields, so no label
// text can ever run into its neighbour.
struct RequestKey {
  std::string method;
  std::string route;
  int status = 0;
  auto operator<=>(const RequestKey&) const = default;
};

struct RouteKey {
  std::string method;
  std::string route;
  auto operator<=>(const RouteKey&) const = default;
};

struct MetricsData {
  std::map<RequestKey, uint64_t> requests;
  // Per slot, not cumulative.
  std::map<RouteKey, std::array<uint64_t, kDurationSlots>> durationBuckets;
  std::map<RouteKey, double> durationSums;  // seconds
  uint64_t vyosCalls = 0;
  uint64_t vyosFailures = 0;
  std::map<std::string, uint64_t> oidcAssertions;                     // outcome word
  std::map<std::pair<std::string, std::string>, uint64_t> oidcRoles;  // (action, role)
  uint64_t auditDenialsDropped = 0;  // role-gate refusals beyond the audit's per-principal rate
  std::chrono::system_clock::time_point startedAt;
};

// The method label of a request: the usual methods as they are, anything
// else "OTHER", so that odd clients cannot grow the key set.
std::string_view methodLabel(std::string_view method);

class Metrics {
 public:
  Metrics();

  // One finished HTTP request under its route label.
  void observe(std::string_view method, std::string_view route, int status, Duration d);
  // One VyOS API call.
  void recordVyOS(bool failed);
  // One single sign-on outcome ("ok", "failure", "refused").
  void oidcAssertion(std::string_view outcome);
  // One role decision of single sign-on ("grant", role).
  void oidcRole(std::string_view action, std::string_view role);

  // One role-gate refusal left out of the audit log.
  void recordDroppedDenial();

  // Runs fn over the counters while holding the lock.
  template <class F>
  void read(F&& fn) const {
    MutexLock lock(mu_);
    fn(static_cast<const MetricsData&>(data_));
  }
  // A copy of all counters.
  MetricsData snapshot() const;

 private:
  mutable Mutex mu_;
  MetricsData data_ QB_GUARDED_BY(mu_);
  // Tells this instance from one made later at the same address; set at
  // construction and read without the lock.
  uint64_t instance_;
};

}  // namespace qb
