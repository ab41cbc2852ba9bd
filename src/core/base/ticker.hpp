// Periodic schedules for the background tasks and the live stream: ticks at
// a fixed period from a start, of which at most one waits while the consumer
// is busy (the rest are dropped), a sleep that a stop request cuts short,
// and the clock that a task reads both from.
//
//   TickSchedule ticks(std::chrono::seconds(5));
//   while (sleepUntil(ticks.due(), stop)) {
//     ticks.take(TickSchedule::Clock::now());
//     work();
//   }
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "core/base/duration.hpp"

namespace qb {

class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick falls due one period after start. period must be above 0.
  explicit TickSchedule(Duration period, Clock::time_point start = Clock::now());

  // When the next tick falls (or fell) due.
  Clock::time_point due() const { return due_; }
  // Takes the waiting tick at now (at or after due()). Ticks that fell due
  // meanwhile are dropped: the next one is the first of the schedule after now.
  void take(Clock::time_point now);

 private:
  Duration period_;
  Clock::time_point start_;
  Clock::time_point due_;
};

// Sleeps until t. Returns false (at once) when stop is requested before.
bool sleepUntil(TickSchedule::Clock::time_point t, std::stop_token stop);

// The clock a periodic task reads and sleeps on. As built it is the steady
// clock and sleepUntil above; tests hand in a clock they move by hand. Both
// members are called from the task's own thread.
struct TaskClock {
  std::function<TickSchedule::Clock::time_point()> now = [] { return TickSchedule::Clock::now(); };
  std::function<bool(TickSchedule::Clock::time_point, std::stop_token)> sleepUntil = qb::sleepUntil;
};

}  // namespace qb
