#include "core/base/ticker.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qb {
namespace {

using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

TEST(TickSchedule, KeepsItsPaceAndDropsTicksMissedWhileBusyButOne) {
  const Clock::time_point t0{};
  TickSchedule ticks(2s, t0);
  struct Step {
    Duration takenAt;  // when the consumer took the waiting tick
    Duration nextDue;
  };
  EXPECT_EQ(ticks.due(), t0 + 2s);
  for (auto s : {Step{2s, 4s},      // on time
                 Step{4500ms, 6s},  // a little late: the pace stays
                 Step{11s, 12s},    // busy past 8 s and 10 s: only the 6 s tick waited
                 Step{12s, 14s}}) {
    ticks.take(t0 + s.takenAt);
    EXPECT_EQ(ticks.due() - t0, s.nextDue) << std::chrono::duration<double>(s.takenAt).count();
  }
}

TEST(TickSchedule, SleepEndsAtOnceOnStop) {
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);  // real time: the sleep below has most likely begun
    stop.request_stop();
  });
  EXPECT_FALSE(sleepUntil(Clock::now() + 1h, stop.get_token()));
  stopper.join();
  EXPECT_FALSE(sleepUntil(Clock::now() + 1h, stop.get_token()));  // already stopped
  std::stop_source running;
  EXPECT_TRUE(sleepUntil(Clock::now() + 1ms, running.get_token()));
}

}  // namespace
}  // namespace qb
