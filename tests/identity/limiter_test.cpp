// The fixed-window limiter: its counting, its reaping, and a reaper that
// ends with its owner.
#include "identity/limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/eventually.hpp"

using namespace qb;
using namespace std::chrono_literals;

TEST(Limiter, FixedWindowFromTheFirstAttempt) {
  limiter l(8, 5min);
  auto t0 = limiter::Clock::time_point{} + 1h;
  for (int i = 1; i <= 8; ++i) EXPECT_TRUE(l.allow("10.1.1.1", t0 + i * 1s)) << "attempt " << i;
  EXPECT_FALSE(l.allow("10.1.1.1", t0 + 10s));
  EXPECT_FALSE(l.allow("10.1.1.1", t0 + 20s));
  EXPECT_TRUE(l.allow("10.9.9.9", t0 + 20s)) << "keys are counted apart";
  // The window runs from the first attempt (t0 + 1s) and is not sliding:
  // exactly five minutes later it is still closed, one second more opens it.
  EXPECT_FALSE(l.allow("10.1.1.1", t0 + 1s + 5min));
  EXPECT_TRUE(l.allow("10.1.1.1", t0 + 2s + 5min));
  for (int i = 2; i <= 8; ++i) EXPECT_TRUE(l.allow("10.1.1.1", t0 + 5min + 3s)) << "new window, attempt " << i;
  EXPECT_FALSE(l.allow("10.1.1.1", t0 + 5min + 3s));
}

TEST(Limiter, ResetOpensANewWindow) {
  limiter l(8, 5min);
  auto t0 = limiter::Clock::time_point{} + 1h;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(l.allow("ip", t0));
  l.reset("ip");
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(l.allow("ip", t0 + 1s)) << i;
  EXPECT_FALSE(l.allow("ip", t0 + 1s));
}

TEST(Limiter, ReapDropsOnlyExpiredBuckets) {
  limiter l(8, 5min);
  auto t0 = limiter::Clock::time_point{} + 1h;
  l.allow("old", t0);
  l.allow("new", t0 + 4min);
  l.reapExpired(t0 + 5min);
  EXPECT_EQ(l.size(), 2u);
  l.reapExpired(t0 + 5min + 1s);
  EXPECT_EQ(l.size(), 1u);
  // "new" keeps its count
  for (int i = 0; i < 7; ++i) l.allow("new", t0 + 6min);
  EXPECT_FALSE(l.allow("new", t0 + 6min));
}

TEST(Limiter, TheLoginLimiterAllowsEightAttemptsPerKey) {
  auto l = newLoginLimiter();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(l->allow("127.0.0.9")) << i;
  EXPECT_FALSE(l->allow("127.0.0.9"));
  EXPECT_TRUE(l->allow("127.0.0.10"));  // another address has its own window
  l->reset("127.0.0.9");
  EXPECT_TRUE(l->allow("127.0.0.9"));
}

// Two limiters count apart: each owner has its own.
TEST(Limiter, EachOwnerCountsApart) {
  auto a = newLoginLimiter();
  auto b = newLoginLimiter();
  for (int i = 0; i < 8; ++i) a->allow("k");
  EXPECT_TRUE(a->refuses("k"));
  EXPECT_FALSE(b->refuses("k"));
}

// The reaper ticks while its limiter lives, and its destruction ends the
// reaper: the thread is joined, its state released, and no tick follows.
TEST(Limiter, DestructionEndsTheReaper) {
  struct Case {
    const char* what;
    Duration every;
    bool waitForTicks;
  };
  for (const auto& c : {Case{"ticking", 1ms, true}, Case{"inside a long wait", 1h, false}}) {
    auto ticks = std::make_shared<std::atomic<int>>(0);
    std::weak_ptr<std::atomic<int>> held = ticks;
    {
      auto l = std::make_unique<limiter>(8, 1ms, limiter::Reaper{c.every, [ticks] { ++*ticks; }});
      l->allow("old", limiter::Clock::now() - 1h);
      if (c.waitForTicks) {
        EXPECT_TRUE(qbtest::eventually([&] { return *ticks >= 2; })) << c.what;
        EXPECT_EQ(l->size(), 0u) << c.what;  // the ticks dropped the expired bucket
      }
      l.reset();
    }
    // The probe's last holder was the reaper's thread: released, it can
    // tick no more.
    ticks.reset();
    EXPECT_TRUE(held.expired()) << c.what << ": the reaper still holds its tick probe";
  }
}
