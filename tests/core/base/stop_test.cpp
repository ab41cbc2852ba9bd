/*
 * Checks that close wakes a thread already waiting, and that once closed every wait, even a
 * zero-length one, returns true at once.
 */
#include "core/base/stop.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace qb {
namespace {

TEST(StopChannel, ClosesOnceForEveryWatcher) {
  StopChannel stop;
  EXPECT_FALSE(stop.waitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { EXPECT_TRUE(stop.waitFor(std::chrono::minutes(1))); });
  stop.close();
  t.join();
  EXPECT_TRUE(stop.closed());
  EXPECT_TRUE(stop.waitFor(Duration(0)));
}

}  // namespace
}  // namespace qb
