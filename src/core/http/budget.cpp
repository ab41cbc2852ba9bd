#include "core/http/budget.hpp"

#include <algorithm>
#include <chrono>

#include "core/base/log.hpp"

namespace qb::http {

namespace {

// What a string holds in its own object, without storage of its own.
const size_t kInPlace = std::string().capacity();

// The storage of s that is charged: none while it lives in the object.
size_t storageOf(const std::string& s) { return s.capacity() > kInPlace ? s.capacity() : 0; }

}  // namespace

bool RequestBudget::Lease::grow(size_t n) {
  if (!b_ || n == 0) {
    n_ += n;
    return true;
  }
  // One atomic step in the usual case; a grow that finds no room takes its
  // bytes back (another grow meanwhile may see the budget fuller than it
  // ends up, never emptier).
  if (n > b_->limit_) {
    b_->refused();
    return false;
  }
  const size_t total = b_->used_.fetch_add(n, std::memory_order_relaxed) + n;
  if (total > b_->limit_) {
    b_->give(n);
    b_->refused();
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

void RequestBudget::refused() {
  if (onRefused) onRefused();
  const uint64_t count = refusedSince_.fetch_add(1, std::memory_order_relaxed) + 1;
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t minute =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::minutes(1)).count();
  int64_t last = warnedAt_.load(std::memory_order_relaxed);
  if (last != 0 && now - last < minute) return;
  // One thread of those refusing now writes the warning.
  if (!warnedAt_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  refusedSince_.fetch_sub(count, std::memory_order_relaxed);
  log::warn("http: request budget exhausted; refusing requests",
            {{"limit", static_cast<int64_t>(limit_)}, {"refused", static_cast<int64_t>(count)}});
}

bool reserveBody(std::string& body, RequestBudget::Lease& lease, size_t n) {
  if (n <= body.capacity()) return true;
  const size_t before = storageOf(body);
  if (!lease.grow(n - before)) return false;
  // A fresh string takes the capacity asked for; reserve() on one that has
  // storage may round it up to twice the old.
  std::string grown;
  grown.reserve(n);
  grown.append(body);
  body.swap(grown);
  // The library may still have rounded a small one up.
  if (storageOf(body) > n) lease.force(storageOf(body) - n);
  return true;
}

bool roomInBody(std::string& body, RequestBudget::Lease& lease, size_t more, size_t limit) {
  const size_t need = body.size() + more;
  if (need <= body.capacity()) return true;
  return reserveBody(body, lease, std::max(need, std::min(limit, 2 * body.capacity())));
}

}  // namespace qb::http
