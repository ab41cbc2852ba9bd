/*
 * close sets the flag under the mutex, then wakes waiters and requests stop.
 */
#include "core/base/stop.hpp"

namespace qb {

void StopChannel::close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  source_.request_stop();
}

bool StopChannel::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

bool StopChannel::waitFor(Duration d) const {
  MutexLock lock(mu_);
  // The predicate makes a close that came before the wait return at once.
  return cv_.wait_for(lock.native(), d, [&]() QB_REQUIRES(mu_) { return closed_; });
}

}  // namespace qb
