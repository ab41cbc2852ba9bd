#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "core/http/worker_pool.hpp"

using namespace std::chrono_literals;

namespace {

// Waits for cond for up to 10 s; a condition, not a speed target.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace

TEST(WorkerPool, StartsAThreadForEveryJobThatWouldWait) {
  qb::WorkerPool pool;
  constexpr int kBlocked = 70;
  std::latch release(1);
  std::atomic<int> running{0}, finished{0};
  for (int i = 0; i < kBlocked; ++i)
    pool.submit([&] {
      ++running;
      release.wait();
      ++finished;
    });
  ASSERT_TRUE(eventually([&] { return running == kBlocked; }));
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(pool.threads(), kBlocked + 1u);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return finished == kBlocked; }));  // none still waits on the latch
}

TEST(WorkerPool, ReusesIdleWorkersAndEndsThemAfterTheIdleTime) {
  qb::WorkerPool pool(200ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    pool.submit([&] { ++done; });
    ASSERT_TRUE(eventually([&] { return done == i + 1; }));
  }
  // One after another: one idle worker took every job.
  EXPECT_LE(pool.threads(), 2u);
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
}

TEST(WorkerPool, AJobThatThrowsLeavesThePoolWorking) {
  qb::WorkerPool pool;
  pool.submit([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}
