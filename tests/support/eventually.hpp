// Waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace qbtest {

// Asks cond every 5 ms until it holds or limit has passed; true when it
// held. The limit is a bound on a hang, not a speed target.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qbtest
