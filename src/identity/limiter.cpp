#include "identity/limiter.hpp"

#include <utility>

namespace qb {

limiter::limiter(int max, Duration window, Reaper reaper) : max_(max), window_(window) {
  reaper_ = std::jthread([this, reaper = std::move(reaper)](std::stop_token stop) { reap(stop, reaper); });
}

// The jthread member stops and joins the reaper on its own; the destructor
// is out of line only so that the header need not see the thread's body.
limiter::~limiter() = default;

bool limiter::allow(const std::string& key) { return allow(key, Clock::now()); }

bool limiter::allow(const std::string& key, Clock::time_point now) {
  MutexLock lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end() || now - it->second.first > window_) {
    attempts_[key] = bucket{1, now};
    return true;
  }
  ++it->second.count;
  return it->second.count <= max_;
}

bool limiter::refuses(const std::string& key) const { return refuses(key, Clock::now()); }

bool limiter::refuses(const std::string& key, Clock::time_point now) const {
  MutexLock lock(mu_);
  auto it = attempts_.find(key);
  if (it == attempts_.end() || now - it->second.first > window_) return false;
  return it->second.count >= max_;
}

void limiter::reset(const std::string& key) {
  MutexLock lock(mu_);
  attempts_.erase(key);
}

void limiter::takeBack(const std::string& key) {
  MutexLock lock(mu_);
  auto it = attempts_.find(key);
  if (it != attempts_.end() && it->second.count > 0) --it->second.count;
}

void limiter::reapExpired(Clock::time_point now) {
  MutexLock lock(mu_);
  std::erase_if(attempts_, [&](const auto& kv) { return now - kv.second.first > window_; });
}

void limiter::reap(std::stop_token stop, Reaper reaper) {
  while (true) {
    {
      MutexLock lock(reapMu_);
      // A tick's wait; the owner's stop request (the destructor) ends it early.
      reapWake_.wait_for(lock.native(), stop, reaper.every, [] { return false; });
    }
    if (stop.stop_requested()) return;
    reapExpired(Clock::now());
    if (reaper.afterTick) reaper.afterTick();
  }
}

size_t limiter::size() const {
  MutexLock lock(mu_);
  return attempts_.size();
}

std::shared_ptr<limiter> newLimiter(int max, Duration window) {
  return std::make_shared<limiter>(max, window, limiter::Reaper{});
}

std::shared_ptr<limiter> newLoginLimiter() { return newLimiter(kLoginAttempts, kLoginWindow); }

}  // namespace qb
