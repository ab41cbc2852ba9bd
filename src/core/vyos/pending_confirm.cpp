#include "core/vyos/pending_confirm.hpp"

namespace qb {

void PendingConfirm::opened(int64_t minutes, Clock::time_point now) {
  if (minutes < 1) return;
  std::lock_guard lock(mu_);
  until_ = now + std::chrono::minutes(minutes);
  recheck_.reset();
}

void PendingConfirm::confirmed() {
  std::lock_guard lock(mu_);
  until_.reset();
  recheck_.reset();
}

bool PendingConfirm::pending(Clock::time_point now) const { return until(now).has_value(); }

std::optional<PendingConfirm::Clock::time_point> PendingConfirm::until(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (until_ && now < *until_) return until_;
  return std::nullopt;
}

bool PendingConfirm::rolledBack(Clock::time_point now) {
  std::lock_guard lock(mu_);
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
