// The one record of a commit-confirm window that the agent opened on a
// router and that is not confirmed yet. Each router client keeps one: a
// successful ConfigureConfirm opens it, a successful Confirm closes it.
//
// The router keeps such a window globally: a confirm sent by anyone makes
// every pending change permanent, and a commit sent meanwhile joins it. So
// whoever would commit or confirm on its own (the reconcile loop in commit
// mode) asks here first. When a window ends without a confirm the router
// rolls the change back; the client then drops its cached configuration
// (rolledBack below). The record is in memory only (a restart forgets it).
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/base/thread_annotations.hpp"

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
  // True once when a window has run out unconfirmed, and once more a minute
  // later (the router's roll-back is a commit of its own and may still be
  // running at the end of the window): the caller drops what it cached of
  // the router's configuration.
  bool rolledBack(Clock::time_point now = Clock::now());
  // Whether rolledBack would be true now; changes nothing.
  bool rollBackDue(Clock::time_point now) const;

 private:
  mutable Mutex mu_;
  std::optional<Clock::time_point> until_ QB_GUARDED_BY(mu_);
  std::optional<Clock::time_point> recheck_ QB_GUARDED_BY(mu_);  // the second look after a roll-back
};

}  // namespace qb
