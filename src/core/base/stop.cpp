#include "core/base/stop.hpp"

namespace qb {

void StopChannel::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  source_.request_stop();
}

bool StopChannel::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool StopChannel::waitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

}  // namespace qb
