// The one record of a commit-confirm window that the agent opened on a
// router and that is not confirmed yet. Each router client keeps one: a
// successful ConfigureConfirm opens it, a successful Confirm closes it.
//
// The router keeps such a window globally: a confirm sent by anyone makes
// every pending change permanent, and a commit sent meanwhile joins it. So
// whoever would commit or confirm on its own (the reconcile loop in commit
// mode) asks here first. When a window ends without a confirm the router
// rolls the change back; the client then drops its cached configuration
// (rolledBack below).
//
// The router's window outlives the agent, so the record can be kept across
// a restart: a keeper (keepIn) is told the deadline, on the wall clock,
// when a window opens and nothing when it is confirmed or has run out; at
// the next start resume() takes the kept deadline up again, and the window
// runs out as one opened here would, with a log line that says that a
// window begun before the start has ended unconfirmed.
// Thread-safe; the keeper is called outside the record's lock, one call at
// a time and in the order of the changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/base/thread_annotations.hpp"

namespace qb {

class PendingConfirm {
 public:
  using Clock = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;
  // Where the deadline of the pending window is kept: the deadline when a
  // window opens, nullopt once it is confirmed or has run out.
  using Keeper = std::function<void(std::optional<Wall::time_point>)>;

  // Sets the keeper of every later change (none by default).
  void keepIn(Keeper keeper);
  // A window opened before the start (by an earlier run of the agent) that
  // runs until deadline: pending until then, as if opened here. The keeper
  // is not told (the deadline is kept already).
  void resume(Wall::time_point deadline, Clock::time_point now = Clock::now(), Wall::time_point wallNow = Wall::now());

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
  // the router's configuration. A window that runs out is no longer kept.
  bool rolledBack(Clock::time_point now = Clock::now());
  // Whether rolledBack would be true now; changes nothing.
  bool rollBackDue(Clock::time_point now) const;

 private:
  // Held across a change and the keeper's call; taken before mu_.
  Mutex keepMu_;
  Keeper keeper_ QB_GUARDED_BY(keepMu_);
  mutable Mutex mu_;
  std::optional<Clock::time_point> until_ QB_GUARDED_BY(mu_);
  std::optional<Clock::time_point> recheck_ QB_GUARDED_BY(mu_);  // the second look after a roll-back
  bool resumed_ QB_GUARDED_BY(mu_) = false;                      // the pending window was begun before the start
};

}  // namespace qb
