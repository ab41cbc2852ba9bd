#include "core/vyos/pending_confirm.hpp"

namespace qb {

void PendingConfirm::opened(int64_t minutes, Clock::time_point now) {
  if (minutes < 1) return;
  MutexLock lock(mu_);
  until_ = now + std::chrono::minutes(minutes);
  recheck_.reset();
}

void PendingConfirm::confirmed() {
  MutexLock lock(mu_);
  until_.reset();
  recheck_.reset();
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
  MutexLock lock(mu_);
  if (until_ && now >= *until_) {
    until_.reset();
    recheck_ = now + std::chrono::minutes(1);
    return true;
  }
  if (recheck_ && now >= *recheck_) {
    recheck_.reset();
    return true;
  }
  return false;
}

}  // namespace qb
