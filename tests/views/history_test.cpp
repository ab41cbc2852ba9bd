#include "views/history.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/http/frame_support.hpp"
#include "core/base/json.hpp"
#include "support/manual_clock.hpp"

namespace qb::views {
namespace {

InterfaceDetail counters(std::string name, uint64_t rx, uint64_t tx) {
  InterfaceDetail d;
  d.name = std::move(name);
  d.rx["bytes"] = rx;
  d.rx["packets"] = 1;
  d.tx["bytes"] = tx;
  return d;
}

History idleHistory() {
  return History([] { return InterfaceCollection{}; });
}

TEST(History, RatesAreBytesPerSecondSinceThePreviousSample) {
  History h = idleHistory();
  h.add({counters("eth0", 1000, 500)}, 10'000);
  h.add({counters("eth0", 6000, 2500)}, 15'000);
  h.add({counters("eth0", 6000, 2500)}, 15'000);  // no time passed: rates stay 0
  auto s = h.Snapshot(0).at("eth0");
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], (Sample{10'000, 1000, 500, 0, 0}));  // a first sample has no rate
  EXPECT_EQ(s[1], (Sample{15'000, 6000, 2500, 1000, 400}));
  EXPECT_EQ(s[2], (Sample{15'000, 6000, 2500, 0, 0}));
  EXPECT_EQ(h.snapshotLatest().at("eth0"), s[2]);
}

TEST(History, ACounterThatWentBackGivesRateZero) {
  History h = idleHistory();
  h.add({counters("eth0", 9000, 100)}, 0);
  h.add({counters("eth0", 200, 1100)}, 1000);  // rx reset, tx grew
  auto latest = h.snapshotLatest().at("eth0");
  EXPECT_EQ(latest.rx, 0);
  EXPECT_EQ(latest.tx, 1000);
}

TEST(History, MissingCountersReadZeroAndAbsentInterfacesKeepTheirSeries) {
  History h = idleHistory();
  InterfaceDetail bare;
  bare.name = "lo";
  h.add({counters("eth0", 10, 10), bare}, 0);
  h.add({counters("eth0", 20, 20)}, 1000);
  auto snap = h.Snapshot(0);
  EXPECT_EQ(snap.at("lo"), (std::vector<Sample>{{0, 0, 0, 0, 0}}));
  EXPECT_EQ(snap.at("eth0").size(), 2u);
}

TEST(History, KeepsTheNewest240Samples) {
  History h = idleHistory();
  for (int64_t i = 0; i < 241; ++i) h.add({counters("eth0", uint64_t(i), 0)}, i * 5000);
  auto s = h.Snapshot(0).at("eth0");
  ASSERT_EQ(s.size(), 240u);
  EXPECT_EQ(s.front().t, 5000);  // the first one is gone
  EXPECT_EQ(s.back().t, 240 * 5000);
}

TEST(History, SnapshotCounts) {
  History h = idleHistory();
  for (int64_t i = 0; i < 10; ++i) h.add({counters("eth0", 0, 0)}, i);
  struct Case {
    int64_t n;
    size_t want;
    int64_t firstT;
  };
  for (auto c : {Case{3, 3, 7}, Case{0, 10, 0}, Case{-5, 10, 0}, Case{10, 10, 0}, Case{50, 10, 0}}) {
    auto s = h.Snapshot(c.n).at("eth0");
    EXPECT_EQ(s.size(), c.want) << c.n;
    EXPECT_EQ(s.front().t, c.firstT) << c.n;
  }
}

TEST(History, PointsParameter) {
  struct Case {
    std::string value;
    int64_t want;
  };
  for (const auto& c : std::vector<Case>{
           {"", 120}, {"abc", 120}, {"0", 0}, {"-5", -5}, {"7x", 7}, {"  +9", 9}, {"x7", 120}, {"-", 120}}) {
    EXPECT_EQ(parsePoints(c.value), c.want) << c.value;
  }
}

TEST(History, AnswersTheNewestPointsOfEverySeries) {
  History h = idleHistory();
  for (int64_t i = 0; i < 130; ++i) h.add({counters("eth1", 0, 0), counters("eth0", 0, 0)}, i);
  struct Case {
    std::string target;
    size_t want;
  };
  for (const auto& c : std::vector<Case>{{"/api/interfaces/history", 120},
                                         {"/api/interfaces/history?points=abc", 120},
                                         {"/api/interfaces/history?points=0", 130},
                                         {"/api/interfaces/history?points=7x", 7}}) {
    auto req = testing::makeRequest("GET", c.target);
    http::RecordingWriter w;
    handleHistory(h, w, req);
    EXPECT_EQ(w.status, 200);
    auto doc = json::parse(w.body);
    EXPECT_EQ(doc["interval_ms"], 5000) << c.target;
    EXPECT_EQ(doc["series"]["eth0"].size(), c.want) << c.target;
    EXPECT_EQ(doc["series"]["eth1"].size(), c.want) << c.target;
  }
  // Samples keep their field order.
  auto req = testing::makeRequest("GET", "/api/interfaces/history?points=1");
  http::RecordingWriter w;
  handleHistory(h, w, req);
  EXPECT_NE(w.body.find(R"({"t":129,"rxb":0,"txb":0,"rx":0,"tx":0})"), std::string::npos) << w.body;
}

TEST(History, APassWithoutTheInterfacesConfigurationAddsNothing) {
  testing::LogCapture logs;
  bool failing = false;
  History h([&] {
    InterfaceCollection c;
    if (failing) c.err = kInterfacesConfigUnavailable;
    else c.interfaces = {counters("eth0", 1, 1)};
    return c;
  });
  h.collect();
  failing = true;
  h.collect();
  EXPECT_EQ(h.Snapshot(0).at("eth0").size(), 1u);
  auto skipped = logs.withMessage("history sample skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("level=DEBUG"), std::string::npos) << skipped[0];
  EXPECT_NE(skipped[0].find("err=\"interfaces config unavailable\""), std::string::npos) << skipped[0];
}

TEST(History, RunSamplesAtOnceThenEveryIntervalUntilStopped) {
  std::atomic<int> passes{0};
  std::atomic<int64_t> millis{0};
  qbtest::ManualClock clock;
  History h(
      [&] {
        ++passes;
        return InterfaceCollection{{counters("eth0", 0, 0)}, std::nullopt};
      },
      kHistoryInterval, kHistoryCapacity, [&] { return millis += 1000; }, clock.taskClock());
  std::stop_source stop;
  std::thread task([&] { h.Run(stop.get_token()); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(passes, 1) << "one pass at once, before the first tick";
  clock.advance(kHistoryInterval - std::chrono::milliseconds(1));
  EXPECT_EQ(clock.sleepers(), 1u) << "woken before its tick";
  EXPECT_EQ(passes, 1);
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(passes, 2);
  clock.advance(3 * kHistoryInterval);  // the ticks missed meanwhile are dropped but for one
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(passes, 3);
  stop.request_stop();
  task.join();
  EXPECT_EQ(h.Snapshot(0).at("eth0").size(), 3u);
  clock.advance(10 * kHistoryInterval);
  EXPECT_EQ(passes, 3);  // no pass after the stop
}

}  // namespace
}  // namespace qb::views
