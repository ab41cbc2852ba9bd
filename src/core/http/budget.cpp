#include "core/http/budget.hpp"

namespace qb::http {

bool RequestBudget::Lease::grow(size_t n) {
  if (!b_ || n == 0) {
    n_ += n;
    return true;
  }
  // One atomic step in the usual case; a grow that finds no room takes its
  // bytes back (another grow meanwhile may see the budget fuller than it
  // ends up, never emptier).
  if (n > b_->limit_) return false;
  const size_t total = b_->used_.fetch_add(n, std::memory_order_relaxed) + n;
  if (total > b_->limit_) {
    b_->give(n);
    return false;
  }
  n_ += n;
  b_->held(total);
  return true;
}

void RequestBudget::Lease::force(size_t n) {
  n_ += n;
  if (b_) b_->used_.fetch_add(n, std::memory_order_relaxed);
}

void RequestBudget::Lease::release() {
  if (b_ && n_) b_->give(n_);
  n_ = 0;
}

void RequestBudget::give(size_t n) {
  if (used_.fetch_sub(n, std::memory_order_relaxed) != n) return;
  // Back to nothing held: after a large burst, memory goes back.
  if (large_.load(std::memory_order_relaxed) && large_.exchange(false, std::memory_order_relaxed) && onDrained)
    onDrained();
}

void RequestBudget::held(size_t total) {
  if (total >= trimAfter_ && !large_.load(std::memory_order_relaxed)) large_.store(true, std::memory_order_relaxed);
}

}  // namespace qb::http
