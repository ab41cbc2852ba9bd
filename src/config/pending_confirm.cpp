/*
 * Holds, under one mutex, the deadline of an unconfirmed commit-confirm window: opened sets it,
 * confirmed clears it, and until reports it only while now is earlier, so a passed deadline reads
 * as none.
 */
#include "config/pending_confirm.hpp"

namespace qb {

void PendingConfirm::opened(int64_t minutes, Clock::time_point now) {
  if (minutes < 1) return;
  std::lock_guard lock(mu_);
  until_ = now + std::chrono::minutes(minutes);
}

void PendingConfirm::confirmed() {
  std::lock_guard lock(mu_);
  until_.reset();
}

bool PendingConfirm::pending(Clock::time_point now) const { return until(now).has_value(); }

std::optional<PendingConfirm::Clock::time_point> PendingConfirm::until(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (until_ && now < *until_) return until_;
  return std::nullopt;
}

PendingConfirm& pendingConfirm() {
  static PendingConfirm record;
  return record;
}

}  // namespace qb
