#include "core/http/answer_budget.hpp"

#include <algorithm>

namespace qb::http {

bool AnswerBudget::fits(const Account& a, size_t n) const {
  // A connection that holds nothing goes on while the server has room, or
  // holds nothing: an answer is never held back by its own size alone.
  if (a.held == 0) return held_ + n <= limit_ || held_ == 0;
  return a.held + n <= connectionLimit_ && held_ + n <= limit_;
}

bool AnswerBudget::changed() {
  used_.store(held_, std::memory_order_relaxed);
  if (held_ >= trimAfter_) large_ = true;
  if (waiting_ > 0) cv_.notify_all();
  if (held_ != 0 || !large_) return false;
  large_ = false;
  return true;
}

void AnswerBudget::drained() {
  if (onDrained) onDrained();
}

void AnswerCharge::add(size_t n) {
  held_.fetch_add(n, std::memory_order_relaxed);
  account_->held += n;
  b_->held_ += n;
  b_->changed();
}

bool AnswerCharge::give(size_t n) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  account_->held -= n;
  b_->held_ -= n;
  return b_->changed();
}

bool AnswerCharge::take(size_t n) {
  if (!b_) return !closed();
  MutexLock lk(b_->mu_);
  if (!closed() && !b_->fits(*account_, n)) {
    ++b_->waiting_;
    b_->cv_.wait(lk.native(), [&]() QB_NO_THREAD_SAFETY_ANALYSIS { return closed() || b_->fits(*account_, n); });
    --b_->waiting_;
  }
  if (closed()) return false;
  add(n);
  return true;
}

void AnswerCharge::force(size_t n) {
  if (!b_ || n == 0) return;
  MutexLock lk(b_->mu_);
  if (!closed()) add(n);
}

void AnswerCharge::release(size_t n) {
  if (!b_ || n == 0) return;
  bool due = false;
  {
    MutexLock lk(b_->mu_);
    const size_t m = std::min(n, held_.load(std::memory_order_relaxed));
    if (m == 0) return;
    due = give(m);
  }
  if (due) b_->drained();
}

void AnswerCharge::close() {
  if (!b_) {
    closed_.store(true, std::memory_order_release);
    return;
  }
  bool due = false;
  {
    MutexLock lk(b_->mu_);
    if (closed()) return;
    closed_.store(true, std::memory_order_release);
    due = give(held_.load(std::memory_order_relaxed));
    // A take of this charge that waits must see the close.
    b_->cv_.notify_all();
  }
  if (due) b_->drained();
}

}  // namespace qb::http
