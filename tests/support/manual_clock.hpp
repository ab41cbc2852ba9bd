// A clock for tests that moves only when the test moves it, and the sleeps
// on it that the code under test makes, which end when it has moved far
// enough. It keeps one timeline read two ways: as the steady clock (the read
// cache, the periodic tasks) and as the system clock (record times, stamps).
//
//   qbtest::ManualClock clock;
//   History h(collect, 5s, kHistoryCapacity, {}, clock.taskClock());
//   std::thread task([&] { h.Run(stop.get_token()); });
//   ASSERT_TRUE(clock.waitForSleepers(1));   // the task sleeps until its tick
//   clock.advance(5s);                       // and wakes for it
//
// Every member may be called from any thread. advance never blocks on a
// sleeper; sleepUntil blocks its caller until the clock reaches its time or
// stop is requested. The functions handed out refer to the clock, which must
// outlive whatever holds them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <stop_token>

#include "core/base/duration.hpp"
#include "core/base/ticker.hpp"

namespace qbtest {

class ManualClock {
 public:
  using Clock = std::chrono::steady_clock;
  using SystemClock = std::chrono::system_clock;

  // 2026-03-04T05:00:00Z, where the system timeline starts unless told.
  static constexpr SystemClock::time_point kSystemStart{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} +
                                                        std::chrono::hours(5)};

  explicit ManualClock(Clock::time_point start = {}, SystemClock::time_point systemStart = kSystemStart)
      : start_(start), systemStart_(systemStart) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Clock::time_point now() const {
    std::lock_guard lk(mu_);
    return start_ + elapsed_;
  }
  SystemClock::time_point systemNow() const {
    std::lock_guard lk(mu_);
    return systemStart_ + std::chrono::duration_cast<SystemClock::duration>(elapsed_);
  }

  // Moves the clock on by d (0 or more) and wakes the sleepers whose time
  // has come.
  void advance(qb::Duration d) {
    std::lock_guard lk(mu_);
    if (d > qb::Duration::zero()) elapsed_ += d;
    moved_.notify_all();
  }

  // Sleeps until the clock reaches t. Returns false (at once when already
  // requested) once stop is requested, true when the time came.
  bool sleepUntil(Clock::time_point t, std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    auto self = asleep_.insert(t);
    changed_.notify_all();
    const bool reached = moved_.wait(lk, stop, [&] { return start_ + elapsed_ >= t; });
    asleep_.erase(self);
    return reached && !stop.stop_requested();
  }

  // The threads that sleep on the clock and whose time has not come yet.
  size_t sleepers() const {
    std::lock_guard lk(mu_);
    return sleepersLocked();
  }
  // Waits (on the real clock, at most limit) until at least n threads sleep
  // on the clock for a time still ahead; true when they do. This is how a
  // test knows that the code under test has gone to sleep before it moves
  // the clock; the limit bounds a hang, it is not a speed target.
  bool waitForSleepers(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return changed_.wait_for(lk, limit, [&] { return sleepersLocked() >= n; });
  }

  // The seams of the code under test.
  std::function<Clock::time_point()> nowFunction() {
    return [this] { return now(); };
  }
  std::function<SystemClock::time_point()> systemNowFunction() {
    return [this] { return systemNow(); };
  }
  qb::TaskClock taskClock() {
    return qb::TaskClock{[this] { return now(); },
                         [this](Clock::time_point t, std::stop_token stop) { return sleepUntil(t, stop); }};
  }

 private:
  size_t sleepersLocked() const {
    const auto at = start_ + elapsed_;
    return static_cast<size_t>(std::distance(asleep_.upper_bound(at), asleep_.end()));
  }

  const Clock::time_point start_;
  const SystemClock::time_point systemStart_;
  mutable std::mutex mu_;
  std::condition_variable_any moved_;            // with mu_: the clock moved
  mutable std::condition_variable_any changed_;  // with mu_: a sleeper began
  qb::Duration elapsed_{0};                      // guarded by mu_
  std::multiset<Clock::time_point> asleep_;      // guarded by mu_: when each sleeper wakes
};

}  // namespace qbtest
