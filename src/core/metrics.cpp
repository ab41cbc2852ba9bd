/*
 * Counts finished HTTP requests per method, route and status, with a per-slot duration histogram
 * and running sum per method and route, plus router-call, sign-on and dropped-denial counters.
 * Each writer and snapshot holds mu_. observe also keeps a per-thread pointer cache, so a run of
 * requests under one key skips the map lookups.
 */
#include "core/metrics.hpp"

#include <atomic>

namespace qb {

// Returns views into static storage, so one label always has the same data pointer; observe's
// cache compares those pointers.
std::string_view methodLabel(std::string_view method) {
  static constexpr std::string_view known[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  for (auto k : known)
    if (method == k) return k;
  return "OTHER";
}

namespace {

// Starts at 1, so a thread's cache, whose instance begins at 0, never matches a registry before
// its first fill.
std::atomic<uint64_t> nextInstance{1};

// The counters of the key a thread last counted a request under: a run of
// requests under one key finds them without walking the maps, whose
// entries never move or go.
struct LastCells {
  uint64_t instance = 0;
  std::string_view method;  // one of methodLabel's texts
  std::string route;
  int status = 0;
  uint64_t* count = nullptr;
  std::array<uint64_t, kDurationSlots>* buckets = nullptr;
  double* sum = nullptr;
};

}  // namespace

Metrics::Metrics() : instance_(nextInstance++) { data_.startedAt = std::chrono::system_clock::now(); }

void Metrics::observe(std::string_view method, std::string_view route, int status, Duration d) {
  std::string_view m = methodLabel(method);
  double secs = std::chrono::duration<double>(d).count();
  // Stops at the first bound the duration does not exceed. For example, 0.03 s passes 0.005, 0.01
  // and 0.025 and stops at 0.05 (slot 3), 0.025 s stays in slot 2, and 20 s reaches slot 11, the
  // overflow slot.
  size_t slot = 0;
  while (slot < durationBounds.size() && secs > durationBounds[slot]) ++slot;
  thread_local LastCells last;
  // Read before locking because only this thread touches last.
  const bool known = last.instance == instance_ && last.method.data() == m.data() && last.status == status &&
                     last.route == route;

  MutexLock lock(mu_);
  if (!known) {
    last.count = &data_.requests[RequestKey{std::string(m), std::string(route), status}];
    RouteKey key{std::string(m), std::string(route)};
    auto [it, fresh] = data_.durationBuckets.try_emplace(key);
    if (fresh) it->second.fill(0);
    last.buckets = &it->second;
    last.sum = &data_.durationSums[std::move(key)];
    last.instance = instance_;
    last.method = m;
    last.route.assign(route);
    last.status = status;
  }
  ++*last.count;
  ++(*last.buckets)[slot];
  *last.sum += secs;
}

void Metrics::recordDroppedDenial() {
  MutexLock lock(mu_);
  ++data_.auditDenialsDropped;
}

void Metrics::recordVyOS(bool failed) {
  MutexLock lock(mu_);
  ++data_.vyosCalls;
  if (failed) ++data_.vyosFailures;
}

void Metrics::oidcAssertion(std::string_view outcome) {
  MutexLock lock(mu_);
  ++data_.oidcAssertions[std::string(outcome)];
}

void Metrics::oidcRole(std::string_view action, std::string_view role) {
  MutexLock lock(mu_);
  ++data_.oidcRoles[{std::string(action), std::string(role)}];
}

MetricsData Metrics::snapshot() const {
  MutexLock lock(mu_);
  return data_;
}

}  // namespace qb
