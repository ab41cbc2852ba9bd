// The stop channel of the process: closed once at shutdown, watched by the
// background tasks. Safe from any thread. Includes only base.
#pragma once

#include <condition_variable>
#include <stop_token>

#include "core/base/duration.hpp"
#include "core/base/thread_annotations.hpp"

namespace qb {

// Closed once at shutdown; background tasks watch it to end their loops,
// either through waitFor or through the stop token it hands out.
class StopChannel {
 public:
  void close();
  bool closed() const;
  // Waits up to d; true when the channel is (or becomes) closed.
  bool waitFor(Duration d) const;
  // Stop is requested on this token when the channel closes.
  std::stop_token token() const { return source_.get_token(); }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool closed_ QB_GUARDED_BY(mu_) = false;
  std::stop_source source_;  // thread-safe itself
};

}  // namespace qb
