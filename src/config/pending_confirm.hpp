// The one record of a commit-confirm window that the agent opened on the
// managed router through POST /api/commit and that is not confirmed yet.
//
// The router keeps such a window globally: a confirm sent by anyone makes
// every pending change permanent, and a commit sent meanwhile joins it. So
// whoever would commit or confirm on its own (the reconcile loop in commit
// mode) asks here first. The record is in memory only (a restart forgets it)
// and ends when a confirm succeeds or when its minutes have passed.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qb {

class PendingConfirm {
 public:
  using Clock = std::chrono::steady_clock;

  // A commit with a window of minutes (>= 1) succeeded at now.
  void opened(int64_t minutes, Clock::time_point now = Clock::now());
  // A confirm succeeded: nothing is pending any more.
  void confirmed();
  // True while an opened window has neither been confirmed nor run out.
  bool pending(Clock::time_point now = Clock::now()) const;
  // When the pending window runs out; nullopt when none is pending.
  std::optional<Clock::time_point> until(Clock::time_point now = Clock::now()) const;

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> until_;  // guarded by mu_
};

// The managed router's record.
PendingConfirm& pendingConfirm();

}  // namespace qb
