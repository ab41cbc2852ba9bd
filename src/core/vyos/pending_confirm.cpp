/*
 * Keeps the pending window's deadline on the steady clock, plus the one-minute second look after
 * it runs out. Each change that the keeper hears of takes keepMu_, then mu_ briefly, and calls the
 * keeper after releasing mu_ while still holding keepMu_.
 */
#include "core/vyos/pending_confirm.hpp"

#include "core/base/log.hpp"

namespace qb {

void PendingConfirm::keepIn(Keeper keeper) {
  MutexLock keep(keepMu_);
  keeper_ = std::move(keeper);
}

void PendingConfirm::resume(Wall::time_point deadline, Clock::time_point now, Wall::time_point wallNow) {
  MutexLock lock(mu_);
  // A deadline already past still counts as a window that ran out: the
  // router's roll-back may be running, so the second look stays due.
  until_ = now + std::chrono::duration_cast<Clock::duration>(deadline - wallNow);
  // Resuming drops any second look still due from an earlier window.
  recheck_.reset();
  resumed_ = true;
}

void PendingConfirm::opened(int64_t minutes, Clock::time_point now) {
  // A zero or negative window changes nothing and tells the keeper nothing.
  if (minutes < 1) return;
  MutexLock keep(keepMu_);
  {
    MutexLock lock(mu_);
    until_ = now + std::chrono::minutes(minutes);
    recheck_.reset();
    resumed_ = false;
  }
  // The keeper's deadline comes from Wall::now(), not from the steady now passed in.
  if (keeper_) keeper_(Wall::now() + std::chrono::minutes(minutes));
}

void PendingConfirm::confirmed() {
  MutexLock keep(keepMu_);
  bool wasOpen = false;
  {
    MutexLock lock(mu_);
    // Only a window still held in until_ is reported here; one that ran out was already reported
    // by rolledBack.
    wasOpen = until_.has_value();
    until_.reset();
    recheck_.reset();
    resumed_ = false;
  }
  if (wasOpen && keeper_) keeper_(std::nullopt);
}

bool PendingConfirm::pending(Clock::time_point now) const { return until(now).has_value(); }

std::optional<PendingConfirm::Clock::time_point> PendingConfirm::until(Clock::time_point now) const {
  MutexLock lock(mu_);
  if (until_ && now < *until_) return until_;
  return std::nullopt;
}

bool PendingConfirm::rollBackDue(Clock::time_point now) const {
  MutexLock lock(mu_);
  return (until_ && now >= *until_) || (recheck_ && now >= *recheck_);
}

bool PendingConfirm::rolledBack(Clock::time_point now) {
  // Every configuration read asks: the common answer takes no keeper lock.
  if (!rollBackDue(now)) return false;
  MutexLock keep(keepMu_);
  bool ended = false;
  bool resumed = false;
  {
    MutexLock lock(mu_);
    if (until_ && now >= *until_) {
      until_.reset();
      // Example: a deadline at 10:00 first seen at 10:05 sets the second look to 11:05, one minute
      // after it was noticed.
      recheck_ = now + std::chrono::minutes(1);
      ended = true;
      resumed = resumed_;
      resumed_ = false;
    } else if (recheck_ && now >= *recheck_) {
      recheck_.reset();
      // The second look does not call the keeper again.
      return true;
    } else {
      return false;
    }
  }
  if (resumed)
    log::warn("a commit-confirm window begun before the start has ended unconfirmed",
              {{"action", "dropping the cached configuration: the router rolls the change back"}});
  if (ended && keeper_) keeper_(std::nullopt);
  return true;
}

}  // namespace qb
