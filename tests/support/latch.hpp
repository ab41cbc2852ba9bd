// A gate that a test opens once, for handlers that must hold their worker
// until the test has seen what it waits for.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qbtest {

class Latch {
 public:
  void open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns once open() has been called (at once if it was).
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace qbtest
