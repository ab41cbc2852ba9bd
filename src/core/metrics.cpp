#include "core/metrics.hpp"

namespace qb {

std::string_view methodLabel(std::string_view method) {
  static constexpr std::string_view known[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  for (auto k : known)
    if (method == k) return k;
  return "OTHER";
}

Metrics::Metrics() { data_.startedAt = std::chrono::system_clock::now(); }

void Metrics::observe(std::string_view method, std::string_view route, int status, Duration d) {
  std::string m(methodLabel(method));
  double secs = std::chrono::duration<double>(d).count();
  size_t slot = 0;
  while (slot < durationBounds.size() && secs > durationBounds[slot]) ++slot;

  std::lock_guard lock(mu_);
  ++data_.requests[RequestKey{m, std::string(route), status}];
  RouteKey key{std::move(m), std::string(route)};
  auto [it, fresh] = data_.durationBuckets.try_emplace(key);
  if (fresh) it->second.fill(0);
  ++it->second[slot];
  data_.durationSums[std::move(key)] += secs;
}

void Metrics::recordDroppedDenial() {
  std::lock_guard lock(mu_);
  ++data_.auditDenialsDropped;
}

void Metrics::recordVyOS(bool failed) {
  std::lock_guard lock(mu_);
  ++data_.vyosCalls;
  if (failed) ++data_.vyosFailures;
}

void Metrics::oidcAssertion(std::string_view outcome) {
  std::lock_guard lock(mu_);
  ++data_.oidcAssertions[std::string(outcome)];
}

void Metrics::oidcRole(std::string_view action, std::string_view role) {
  std::lock_guard lock(mu_);
  ++data_.oidcRoles[{std::string(action), std::string(role)}];
}

MetricsData Metrics::snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

Metrics& metrics() {
  static Metrics m;
  return m;
}

namespace {
// Make the process instance at start-up, so that its start time is the
// process's and not that of the first request.
[[maybe_unused]] const Metrics& kProcessMetrics = metrics();
}  // namespace

}  // namespace qb
