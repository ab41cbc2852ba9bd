#include "core/metrics.hpp"

#include <gtest/gtest.h>

using namespace qb;
using namespace std::chrono_literals;

namespace {

std::array<uint64_t, kDurationSlots> slotsWith(size_t slot, uint64_t n = 1) {
  std::array<uint64_t, kDurationSlots> a{};
  a[slot] = n;
  return a;
}

}  // namespace

TEST(Metrics, ObserveCountsStatusSumAndSlot) {
  struct Case {
    Duration took;
    size_t slot;
  };
  for (const auto& c : std::vector<Case>{
           {3ms, 0},
           {5ms, 0},
           {6ms, 1},
           {100ms, 4},  // a bound is inclusive
           {101ms, 5},
           {10s, 10},
           {12s, 11},  // above every bound: the overflow slot
           {1min, 11},
       }) {
    Metrics m;
    m.observe("GET", "/health", 200, c.took);
    auto d = m.snapshot();
    RouteKey key{"GET", "/health"};
    EXPECT_EQ(d.requests.at(RequestKey{"GET", "/health", 200}), 1u);
    EXPECT_DOUBLE_EQ(d.durationSums.at(key), std::chrono::duration<double>(c.took).count());
    EXPECT_EQ(d.durationBuckets.at(key), slotsWith(c.slot)) << c.took.count();
  }
}

TEST(Metrics, KeysByMethodRouteAndStatus) {
  Metrics m;
  m.observe("GET", "/health", 200, 3ms);
  m.observe("GET", "/health", 200, 4ms);
  m.observe("GET", "/health", 503, 4ms);
  m.observe("GET", "/api/stream", 101, 1min);
  m.observe("BREW", "/health", 405, 1ms);
  auto d = m.snapshot();
  EXPECT_EQ(d.requests, (std::map<RequestKey, uint64_t>{{{"GET", "/health", 200}, 2},
                                                        {{"GET", "/health", 503}, 1},
                                                        {{"GET", "/api/stream", 101}, 1},
                                                        {{"OTHER", "/health", 405}, 1}}));
  EXPECT_EQ(d.durationBuckets.at({"GET", "/health"}), slotsWith(0, 3));
  EXPECT_NEAR(d.durationSums.at({"GET", "/health"}), 0.011, 1e-12);
  EXPECT_EQ(d.durationBuckets.at({"GET", "/api/stream"}), slotsWith(11));
}

TEST(Metrics, RouterCallsAndSingleSignOn) {
  Metrics m;
  m.recordVyOS(false);
  m.recordVyOS(true);
  m.recordVyOS(false);
  m.oidcAssertion("ok");
  m.oidcAssertion("ok");
  m.oidcAssertion("refused");
  m.oidcRole("grant", "admin");
  m.read([](const MetricsData& d) {
    EXPECT_EQ(d.vyosCalls, 3u);
    EXPECT_EQ(d.vyosFailures, 1u);
    EXPECT_EQ(d.oidcAssertions, (std::map<std::string, uint64_t>{{"ok", 2}, {"refused", 1}}));
    EXPECT_EQ(d.oidcRoles.at({"grant", "admin"}), 1u);
  });
}

TEST(Metrics, MethodLabels) {
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) EXPECT_EQ(methodLabel(m), m);
  for (const char* m : {"get", "CONNECT", "TRACE", "PROPFIND", ""}) EXPECT_EQ(methodLabel(m), "OTHER") << m;
}

TEST(Metrics, ARegistryStartsWhenItIsMade) {
  const auto before = std::chrono::system_clock::now();
  Metrics m;
  const auto started = m.snapshot().startedAt;
  EXPECT_LE(before, started);
  EXPECT_LE(started, std::chrono::system_clock::now());
}
