/*
 * Checks that ManualClock moves only when advanced, never backwards, and does so on both
 * timelines. Also checks that a sleeper wakes exactly when its time is reached, or returns false
 * once its stop token is requested.
 */
#include "support/manual_clock.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qbtest {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyWhenAdvancedOnBothTimelines) {
  ManualClock clock;
  EXPECT_EQ(clock.now(), ManualClock::Clock::time_point{});
  EXPECT_EQ(clock.systemNow(), ManualClock::kSystemStart);
  clock.advance(90s);
  clock.advance(-5s);  // never back
  EXPECT_EQ(clock.now() - ManualClock::Clock::time_point{}, 90s);
  EXPECT_EQ(clock.systemNow() - ManualClock::kSystemStart, 90s);
  EXPECT_EQ(clock.nowFunction()(), clock.now());
  EXPECT_EQ(clock.systemNowFunction()(), clock.systemNow());
}

TEST(ManualClock, ASleeperWakesWhenItsTimeComesOrOnStop) {
  ManualClock clock;
  // A time already reached returns true at once, with no advance.
  EXPECT_TRUE(clock.sleepUntil(clock.now())) << "a time already come";
  bool woke = false;
  std::thread sleeper([&] { woke = clock.taskClock().sleepUntil(clock.now() + 10s, {}); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  clock.advance(9s);
  // After 9 of the 10 seconds, the sleeper's time is still ahead, so it still counts.
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  EXPECT_EQ(clock.sleepers(), 0u) << "its time has come";
  sleeper.join();
  EXPECT_TRUE(woke);

  std::stop_source stop;
  std::thread stopped([&] { woke = clock.sleepUntil(clock.now() + 1h, stop.get_token()); });
  ASSERT_TRUE(clock.waitForSleepers(1));
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(woke);
  EXPECT_FALSE(clock.sleepUntil(clock.now() + 1h, stop.get_token())) << "already stopped";
  // Both sleepers have left, so the wait times out after 1 ms and returns false.
  EXPECT_FALSE(clock.waitForSleepers(1, 1ms));
}

}  // namespace
}  // namespace qbtest
