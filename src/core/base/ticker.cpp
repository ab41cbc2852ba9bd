/*
 * Moves a tick schedule past a given time, and sleeps until a time unless a stop request wakes it
 * first.
 */
#include "core/base/ticker.hpp"

#include <condition_variable>
#include <mutex>

namespace qb {

TickSchedule::TickSchedule(Duration period, Clock::time_point start)
    : period_(period), start_(start), due_(start + period) {}

void TickSchedule::take(Clock::time_point now) {
  if (now < due_) now = due_;
  auto elapsed = now - start_;
  // With start 0, period 5s and now 12s: 12/5 is 2, so the next tick is due at 15s.
  due_ = start_ + (elapsed / period_ + 1) * period_;
}

bool sleepUntil(TickSchedule::Clock::time_point t, std::stop_token stop) {
  std::mutex mu;  // guards nothing: the wait needs a lock of its own
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, t, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace qb
