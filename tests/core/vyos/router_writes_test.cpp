// The registry of router writes in flight: each write gets exactly one
// entry, its own when it is finished before the shutdown settles, the
// shutdown's otherwise.
#include "core/vyos/router_writes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/latch.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Recorded {
  bool success;
  std::string error;
};

TEST(RouterWrites, EachWriteIsRecordedOnceByItsHandleOrByTheStop) {
  // Each step is a path a write can take relative to settle: finished before it, finished after
  // it, dropped by its caller unfinished, or left open until its handle is destroyed after settle.
  enum class Step { FinishBeforeSettle, FinishAfterSettle, Withdrawn, NeverFinished };
  struct Case {
    const char* name;
    Step step;
    std::optional<Recorded> want;  // the one entry, if any
    // Counts the writes that settle had to record itself: 1 only when the write was still open at
    // a deadline that had already passed.
    size_t settled;                // what settle reports
  };
  const std::vector<Case> cases = {
      {"answered in time", Step::FinishBeforeSettle, Recorded{true, ""}, 0},
      {"answered after the stop", Step::FinishAfterSettle, Recorded{false, std::string(kStoppedBeforeAnswer)}, 1},
      {"never answered", Step::NeverFinished, Recorded{false, std::string(kStoppedBeforeAnswer)}, 1},
      {"withdrawn by its caller", Step::Withdrawn, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    RouterWrites writes;
    std::vector<Recorded> entries;
    auto record = [&](bool ok, const std::string& err) { entries.push_back({ok, err}); };
    // The handle is held in an optional so that a case can reset it to model a withdrawn write;
    // the registry counts the write from begin on.
    std::optional<RouterWrites::Write> w = writes.begin(record);
    EXPECT_EQ(writes.inFlight(), 1u) << c.name;
    if (c.step == Step::FinishBeforeSettle) {
      EXPECT_TRUE(w->finish(true, "")) << c.name;
    }
    // Destroying an unfinished handle before settle takes the write out of the registry and
    // records no entry at all.
    if (c.step == Step::Withdrawn) w.reset();
    EXPECT_EQ(writes.settle(Clock::now()), c.settled) << c.name;
    if (c.step == Step::FinishAfterSettle) {
      // finish returns false because the stop has already recorded this write, so the late answer
      // never becomes a second entry.
      EXPECT_FALSE(w->finish(true, "")) << c.name;
    }
    // This ends any handle still alive, so inFlight must be zero in every case afterwards.
    w.reset();
    EXPECT_EQ(writes.inFlight(), 0u) << c.name;
    ASSERT_EQ(entries.size(), c.want ? 1u : 0u) << c.name;
    if (c.want) {
      EXPECT_EQ(entries[0].success, c.want->success) << c.name;
      EXPECT_EQ(entries[0].error, c.want->error) << c.name;
    }
  }
}

// With a deadline 30 seconds out, settle waits for the open write, so it records nothing itself
// and returns 0; the only entry is the write's own answer.
TEST(RouterWrites, SettleWaitsForAWriteAnsweredWithinTheGrace) {
  RouterWrites writes;
  std::vector<Recorded> entries;
  RouterWrites::Write w = writes.begin([&](bool ok, const std::string& err) { entries.push_back({ok, err}); });
  qbtest::Latch waiting;
  std::thread answer([&] {
    waiting.wait();
    std::this_thread::sleep_for(50ms);  // real time: settle is most likely waiting by then
    // The refusal text passed here, not the stop text, is what must reach the record callback.
    EXPECT_TRUE(w.finish(false, "vyos: refused"));
  });
  waiting.open();
  EXPECT_EQ(writes.settle(Clock::now() + 30s), 0u);
  answer.join();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].error, "vyos: refused");
}

TEST(RouterWrites, AWriteWithoutARegistryRecordsWhenFinished) {
  std::vector<Recorded> entries;
  // With no registry, the handle records on its first finish only; the second finish returns false
  // and adds no entry.
  RouterWrites::Write w = RouterWrites::begin(nullptr, [&](bool ok, const std::string& err) {
    entries.push_back({ok, err});
  });
  EXPECT_TRUE(w.finish(true, ""));
  EXPECT_FALSE(w.finish(false, "again"));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].success);
}

TEST(RouterWrites, AWriteBegunAfterTheStopIsRecordedAsItBegins) {
  RouterWrites writes;
  // After settle with nothing open, the registry counts as stopped, so any later begin is recorded
  // at once.
  EXPECT_EQ(writes.settle(Clock::now()), 0u);
  std::vector<Recorded> entries;
  RouterWrites::Write w = writes.begin([&](bool ok, const std::string& err) { entries.push_back({ok, err}); });
  // The entry already exists before finish is called, and the write was never counted as in
  // flight.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].success);
  EXPECT_EQ(entries[0].error, kStoppedBeforeAnswer);
  EXPECT_EQ(writes.inFlight(), 0u);
  EXPECT_FALSE(w.finish(true, ""));
  EXPECT_EQ(entries.size(), 1u);
}

TEST(RouterWrites, TheStopUsesTheTextItWasGiven) {
  RouterWrites writes;
  std::vector<Recorded> entries;
  RouterWrites::Write w = writes.begin(
      [&](bool ok, const std::string& err) {
        entries.push_back({ok, err});
      },
      "its own words");
  EXPECT_EQ(writes.settle(Clock::now()), 1u);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].error, "its own words");
}

}  // namespace
}  // namespace qb
