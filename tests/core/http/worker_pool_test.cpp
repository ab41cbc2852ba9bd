#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/http/worker_pool.hpp"
#include "support/eventually.hpp"

using namespace std::chrono_literals;

namespace {

using qbtest::eventually;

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
  {
    // One job after another, each submitted once the worker before it has
    // gone idle: that one worker takes every job. Its idle time is far
    // longer than the wait between two jobs, so it cannot end in between.
    qb::WorkerPool pool(60s);
    std::mutex mu;
    std::set<std::thread::id> ranOn;
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
      pool.submit([&] {
        {
          std::lock_guard lk(mu);
          ranOn.insert(std::this_thread::get_id());
        }
        ++done;
      });
      ASSERT_TRUE(eventually([&] { return done == i + 1 && pool.idle() == 1; }));
    }
    EXPECT_EQ(pool.threads(), 1u);
    std::lock_guard lk(mu);
    EXPECT_EQ(ranOn.size(), 1u);
  }
  // Workers left idle end after the idle time, and the pool starts afresh.
  qb::WorkerPool pool(50ms);
  std::latch running(3), release(1);
  for (int i = 0; i < 3; ++i)
    pool.submit([&] {
      running.count_down();
      release.wait();
    });
  running.wait();
  EXPECT_EQ(pool.threads(), 3u);
  release.count_down();
  EXPECT_TRUE(eventually([&] { return pool.threads() == 0 && pool.idle() == 0; }));
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

namespace {

// Counts the worker threads that have ended: a thread-local object of each
// worker that took one of the jobs below is destroyed as its thread ends,
// after the pool's own code there.
std::atomic<int> endedWorkers{0};
struct MarksTheThreadsEnd {
  ~MarksTheThreadsEnd() { ++endedWorkers; }
};
void markThisThread() {
  thread_local MarksTheThreadsEnd mark;
  (void)mark;
}

}  // namespace

TEST(WorkerPool, IsGoneOnlyOnceEveryWorkerHasEnded) {
  // Nothing of a worker may still run once the pool is gone: the process
  // may be ending, with its libraries' state going.
  endedWorkers = 0;
  constexpr int kWorkers = 4;
  {
    qb::WorkerPool pool;
    std::latch running(kWorkers), release(1);
    for (int i = 0; i < kWorkers; ++i)
      pool.submit([&] {
        markThisThread();
        running.count_down();
        release.wait();
      });
    running.wait();
    release.count_down();
  }
  EXPECT_EQ(endedWorkers, kWorkers);

  // A job may hold the last reference (as the server's jobs hold the pool);
  // then the pool goes on that job's worker, which waits for the others.
  endedWorkers = 0;
  auto pool = std::make_shared<qb::WorkerPool>();
  std::latch running(2), release(1);
  std::atomic<int> othersEnded{-1};
  pool->submit([&] {
    markThisThread();
    running.count_down();
    release.wait();
  });
  pool->submit([&, p = pool]() mutable {
    running.count_down();
    release.wait();
    p.reset();
    othersEnded = endedWorkers.load();
  });
  running.wait();
  pool.reset();
  release.count_down();
  ASSERT_TRUE(eventually([&] { return othersEnded >= 0; }));
  EXPECT_EQ(othersEnded, 1);
}

TEST(WorkerPool, AJobThatThrowsLeavesThePoolWorking) {
  qb::WorkerPool pool;
  pool.submit([] { throw std::runtime_error("boom"); });
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

namespace {

// Jobs that record their start and wait until released one by one.
class HeldJobs {
 public:
  explicit HeldJobs(qb::WorkerPool& pool) : pool_(pool) {}
  ~HeldJobs() { releaseAll(); }

  void submit(const std::string& name, qb::WorkerPool::Share share) {
    std::lock_guard lk(mu_);
    released_[name] = false;
    pool_.submit(
        [this, name] {
          std::unique_lock l(mu_);
          started_.push_back(name);
          cv_.wait(l, [&] { return released_[name]; });
        },
        share);
  }
  void release(const std::string& name) {
    std::lock_guard lk(mu_);
    released_[name] = true;
    cv_.notify_all();
  }
  void releaseAll() {
    std::lock_guard lk(mu_);
    for (auto& [n, r] : released_) r = true;
    cv_.notify_all();
  }
  std::vector<std::string> started() {
    std::lock_guard lk(mu_);
    return started_;
  }

 private:
  qb::WorkerPool& pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> released_;
  std::vector<std::string> started_;
};

using Share = qb::WorkerPool::Share;
using Names = std::vector<std::string>;

}  // namespace

TEST(WorkerPool, BoundsTheRouterShareAndThePoolAndQueuesInOrder) {
  qb::WorkerPool pool(60s, qb::PoolLimits{4, 2});
  HeldJobs jobs(pool);
  // One at a time, so that the order in which they start is known.
  auto startNow = [&](const char* name, Share share) {
    size_t n = jobs.started().size();
    jobs.submit(name, share);
    return eventually([&] { return jobs.started().size() == n + 1; });
  };
  ASSERT_TRUE(startNow("r1", Share::Router));
  ASSERT_TRUE(startNow("r2", Share::Router));
  jobs.submit("r3", Share::Router);
  jobs.submit("r4", Share::Router);
  EXPECT_EQ(pool.queued(Share::Router), 2u);
  EXPECT_EQ(jobs.started(), (Names{"r1", "r2"}));

  // Local work finds the rest of the pool while the router share is full.
  ASSERT_TRUE(startNow("l1", Share::Local));
  ASSERT_TRUE(startNow("l2", Share::Local));
  jobs.submit("l3", Share::Local);  // the pool is full now
  EXPECT_EQ(pool.queued(Share::Local), 1u);
  EXPECT_EQ(pool.threads(), 4u);

  // A finished router job frees a worker: the waiting local job goes first,
  // the router jobs still wait for their share.
  jobs.release("r1");
  ASSERT_TRUE(eventually([&] { return jobs.started().size() == 5; }));
  EXPECT_EQ(jobs.started().back(), "l3");
  EXPECT_EQ(pool.queued(Share::Router), 2u);

  // A finished local job leaves room in the pool and in the router share:
  // the oldest waiting router job goes in.
  jobs.release("l1");
  ASSERT_TRUE(eventually([&] { return jobs.started().size() == 6; }));
  EXPECT_EQ(jobs.started().back(), "r3");
  EXPECT_EQ(pool.busy(Share::Router), 2u);

  // Room in the pool but none in the router share: the last one waits and
  // the freed worker idles.
  jobs.release("l2");
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  EXPECT_EQ(pool.queued(Share::Router), 1u);
  jobs.release("r2");
  ASSERT_TRUE(eventually([&] { return jobs.started().size() == 7; }));
  EXPECT_EQ(jobs.started().back(), "r4");
  EXPECT_LE(pool.threads(), 4u);

  jobs.releaseAll();
  EXPECT_TRUE(eventually([&] { return pool.busy(Share::Router) + pool.busy(Share::Local) == 0; }));
}

TEST(WorkerPool, JobsMayBeMoveOnlyAndLarge) {
  qb::WorkerPool pool;
  std::atomic<int> sum{0};
  auto small = std::make_unique<int>(2);
  std::array<char, 400> big{};
  big[399] = 3;
  pool.submit([p = std::move(small), &sum] { sum += *p; });
  pool.submit([big, &sum] { sum += big[399]; });
  EXPECT_TRUE(eventually([&] { return sum == 5; }));
}

TEST(WorkerPool, RefusesJobsBeyondAFullQueueOfTheirShare) {
  using Share = qb::WorkerPool::Share;
  qb::WorkerPool pool(60s, qb::PoolLimits{2, 1, 2});
  std::latch release(1);
  std::atomic<int> ran{0};
  auto blocking = [&] {
    release.wait();
    ++ran;
  };
  EXPECT_TRUE(pool.submit(blocking, Share::Router));  // holds the router share
  EXPECT_TRUE(pool.submit(blocking, Share::Router));  // waits
  EXPECT_TRUE(pool.submit(blocking, Share::Router));  // waits
  EXPECT_FALSE(pool.submit([&] { ++ran; }, Share::Router));
  EXPECT_EQ(pool.queued(Share::Router), 2u);
  // The local share has a queue of its own.
  EXPECT_TRUE(pool.submit([&] { ++ran; }, Share::Local));
  release.count_down();
  EXPECT_TRUE(eventually([&] { return ran == 4; }));
  EXPECT_TRUE(pool.submit([&] { ++ran; }, Share::Router));
  EXPECT_TRUE(eventually([&] { return ran == 5; }));
}
