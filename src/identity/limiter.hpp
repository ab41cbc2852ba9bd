// The fixed-window attempt counter per key that bounds logins and the audit
// entries of refusals, and the agent's login limiter made from it.
//
// A limiter is safe from any thread (one mutex guards its buckets). One made
// with a reaper owns the reaper's thread: the thread drops expired buckets
// once per tick and ends when the limiter is destroyed (the destructor waits
// for a tick in progress, never for a whole tick). The owner (the daemon's
// route table, a test) decides how long a limiter lives; nothing here is
// process-wide.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/base/duration.hpp"
#include "core/base/thread_annotations.hpp"

namespace qb {

// Fixed-window attempt counter per key.
class limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // How a limiter drops its expired buckets by itself: a tick every so
  // often; afterTick runs after each tick (a test's probe; empty in the
  // agent).
  struct Reaper {
    Duration every = std::chrono::seconds(60);
    std::function<void()> afterTick;
  };

  // Without a reaper: buckets go only through reapExpired (tests that move
  // the time themselves).
  limiter(int max, Duration window) : max_(max), window_(window) {}
  // With a reaper thread of its own, which ends with the limiter.
  limiter(int max, Duration window, Reaper reaper);
  ~limiter();
  limiter(const limiter&) = delete;
  limiter& operator=(const limiter&) = delete;

  // Counts one attempt; true while the key's window allows it.
  bool allow(const std::string& key);
  bool allow(const std::string& key, Clock::time_point now);
  // Whether the key's window is spent: its next allow would refuse. Counts
  // nothing, so that a caller can refuse at once, before any work, an
  // attempt whose count it would only raise past the limit.
  bool refuses(const std::string& key) const;
  bool refuses(const std::string& key, Clock::time_point now) const;
  // Forgets the key, so that its next attempt opens a new window.
  void reset(const std::string& key);
  // Takes back one attempt of the key's current window (a login that
  // succeeded): the others keep counting until the window ends.
  void takeBack(const std::string& key);
  // Drops every bucket whose window has passed (one reaper tick).
  void reapExpired(Clock::time_point now);
  size_t size() const;

 private:
  struct bucket {
    int count = 0;
    Clock::time_point first;
  };
  void reap(std::stop_token stop, Reaper reaper);

  mutable Mutex mu_;
  std::unordered_map<std::string, bucket> attempts_ QB_GUARDED_BY(mu_);
  int max_;          // set at construction, read without the lock
  Duration window_;  // the same
  // The reaper's wait, woken early by the destructor's stop request.
  Mutex reapMu_;
  std::condition_variable_any reapWake_;
  // Declared last: destroyed first, it stops and joins the reaper before
  // the buckets and the mutexes above go.
  std::jthread reaper_;
};

// A limiter with its reaper running (a tick every minute).
std::shared_ptr<limiter> newLimiter(int max, Duration window);

// The login limiter's bounds: 8 attempts per client address in 5 minutes,
// password logins, password changes and single sign-on callbacks together.
inline constexpr int kLoginAttempts = 8;
inline constexpr Duration kLoginWindow = std::chrono::minutes(5);
std::shared_ptr<limiter> newLoginLimiter();

}  // namespace qb
