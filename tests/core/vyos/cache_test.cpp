#include "core/vyos/cache.hpp"

#include "core/base/blocking.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/manual_clock.hpp"

using namespace qb;
using namespace std::chrono_literals;

namespace {

vyosResponse text(std::string s) {
  vyosResponse r;
  r.Success = true;
  r.Data = std::move(s);
  return r;
}

vyosResponse refused(std::string msg) {
  vyosResponse r;
  r.Error = std::move(msg);
  return r;
}

// A fetch that counts its calls and answers the given texts in turn.
struct FakeRouter {
  std::atomic<int> calls{0};
  readCache::Fetch answering(std::string s) {
    return [this, s] {
      ++calls;
      return RouterReply<vyosResponse>::answer(text(s));
    };
  }
};

std::string dataOf(const RouterReply<vyosResponse>& r) {
  if (r.outcome() == VyOSOutcome::NoAnswer) return std::string("error: ").append(r.failureText());
  return r->Data.is_string() ? r->Data.get<std::string>() : r->Data.dump();
}

const std::string kKey = cacheKey(kKindConfig, {"interfaces"});

}  // namespace

TEST(CacheKey, KindThenUnitSeparatedWords) {
  EXPECT_EQ(cacheKey("cfg", {}), "cfg");
  EXPECT_EQ(cacheKey("show", {"ip", "route"}), "show\x1fip\x1froute");
  EXPECT_EQ(cacheKey("cmds", {""}), "cmds\x1f");
  // No two different paths share a key.
  EXPECT_NE(cacheKey("cfg", {"service\x1fhttps"}), cacheKey("cfg", {"service", "https"}));
  EXPECT_NE(cacheKey("cfg", {"a%1Fb"}), cacheKey("cfg", {"a\x1f"
                                                         "b"}));
  EXPECT_EQ(cacheKey("cfg", {"a\x1f"
                             "b%"}),
            "cfg\x1f"
            "a%1Fb%25");
}

TEST(ReadCache, FreshEntryMakesNoCallAndStaleOneIsServedWhileOneRefreshRuns) {
  qbtest::ManualClock clock;
  readCache c(clock.nowFunction());
  FakeRouter router;

  EXPECT_EQ(dataOf(c.get(kKey, 1h, router.answering("v1"))), "v1");
  clock.advance(59min);
  EXPECT_EQ(dataOf(c.get(kKey, 1h, router.answering("v2"))), "v1");
  EXPECT_EQ(router.calls, 1);

  // Past the lifetime: ten readers at once all get the old answer at once,
  // and the router is asked exactly once while the refresh is held back.
  clock.advance(2min);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> refreshCalls{0};
  readCache::Fetch slow = [&] {
    ++refreshCalls;
    released.wait();
    return RouterReply<vyosResponse>::answer(text("v2"));
  };
  std::latch start(10);
  std::vector<std::string> got(10);
  std::vector<std::thread> readers;
  for (int i = 0; i < 10; ++i) {
    readers.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = dataOf(c.get(kKey, 1h, slow));
    });
  }
  for (auto& t : readers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "v1");

  release.set_value();
  c.waitForRefreshes();
  EXPECT_EQ(refreshCalls, 1);
  EXPECT_EQ(dataOf(c.get(kKey, 1h, router.answering("v3"))), "v2");
  EXPECT_EQ(router.calls, 1);
}

TEST(ReadCache, WhereNothingMayBlockOnlyAFreshEntryAnswersAndNothingChanges) {
  qbtest::ManualClock clock;
  readCache c(clock.nowFunction());
  FakeRouter router;
  const std::string other = cacheKey(kKindConfig, {"system"});
  ASSERT_EQ(dataOf(c.get(kKey, 1h, router.answering("v1"))), "v1");

  struct Case {
    const char* name;
    std::string key;
    Duration advance;
    bool answers;
  };
  const Case cases[] = {
      {"fresh", kKey, 30min, true},
      {"stale", kKey, 31min, false},  // 61 minutes old now
      {"missing", other, 0min, false},
  };
  for (const auto& tc : cases) {
    clock.advance(tc.advance);
    bool threw = false;
    std::string got;
    {
      NonBlockingScope scope;
      try {
        got = dataOf(c.get(tc.key, 1h, router.answering("fetched")));
      } catch (const std::logic_error&) {
        threw = true;  // the thread rule, broken
      }
    }
    EXPECT_EQ(threw, !tc.answers) << tc.name;
    if (tc.answers) {
      EXPECT_EQ(got, "v1") << tc.name;
    }
    EXPECT_EQ(router.calls, 1) << tc.name;  // neither a fetch nor a refresh
    EXPECT_EQ(c.size(), 1u) << tc.name;
  }
  EXPECT_FALSE(c.fresh(kKey, 1h).has_value());
  ASSERT_TRUE(c.fresh(kKey, 2h).has_value());
  // Outside the scope the stale entry is answered and refreshed as always.
  EXPECT_EQ(dataOf(c.get(kKey, 1h, router.answering("v2"))), "v1");
  c.waitForRefreshes();
  EXPECT_EQ(router.calls, 2);
}

// What a request's admission pinned answers its reads where nothing may
// block, though the cache dropped the entry or let it age since.
TEST(ReadCache, APinnedEntryAnswersWhereNothingMayBlockWhateverTheCacheDoesMeanwhile) {
  qbtest::ManualClock clock;
  readCache c(clock.nowFunction());
  FakeRouter router;
  ASSERT_EQ(dataOf(c.get(kKey, 1h, router.answering("v1"))), "v1");
  auto pins = std::make_shared<ReadPins>();
  EXPECT_FALSE(c.pin(cacheKey(kKindConfig, {"nothing"}), 1h, *pins));
  ASSERT_TRUE(c.pin(kKey, 1h, *pins));
  c.invalidate(kKindConfig);
  clock.advance(2h);
  {
    NonBlockingScope scope;
    ReadPins::Use use(pins);
    EXPECT_EQ(dataOf(c.get(kKey, 1h, router.answering("fetched"))), "v1");
  }
  EXPECT_EQ(router.calls, 1);
  EXPECT_EQ(ReadPins::current(), nullptr);
  // Without the pins the same read breaks the rule.
  NonBlockingScope scope;
  EXPECT_THROW((void)c.get(kKey, 1h, router.answering("fetched")), std::logic_error);
  EXPECT_EQ(router.calls, 1);
}

TEST(ReadCache, FailedRefreshKeepsTheOldAnswerAndTheNextReadTriesAgain) {
  qbtest::ManualClock clock;
  readCache c(clock.nowFunction());
  std::atomic<int> calls{0};
  c.put(kKey, text("old"));
  clock.advance(2h);

  readCache::Fetch failing = [&] {
    ++calls;
    return RouterReply<vyosResponse>::failure(VyOSErrorKind::Transport, "POST /retrieve: Couldn't connect to server");
  };
  EXPECT_EQ(dataOf(c.get(kKey, 1h, failing)), "old");
  c.waitForRefreshes();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dataOf(c.get(kKey, 1h, failing)), "old");
  c.waitForRefreshes();
  EXPECT_EQ(calls, 2);
}

TEST(ReadCache, RouterRefusalsAreCachedFailedRequestsAreNot) {
  struct Case {
    const char* name;
    RouterReply<vyosResponse> result;
    bool cached;
  };
  std::vector<Case> cases{
      {"router error in the answer", RouterReply<vyosResponse>::answer(refused("Invalid command")), true},
      {"transport failure", RouterReply<vyosResponse>::failure(VyOSErrorKind::Transport, "POST /show: timed out"),
       false},
      {"HTTP status 400",
       RouterReply<vyosResponse>::failure(VyOSErrorKind::HTTPStatus, "VyOS API answered HTTP 400: x", 400), false},
      {"no answer at all", RouterReply<vyosResponse>{}, false},
  };
  for (const auto& tc : cases) {
    qbtest::ManualClock clock;
    readCache c(clock.nowFunction());
    int calls = 0;
    readCache::Fetch fetch = [&] {
      ++calls;
      return tc.result;
    };
    const std::string key = cacheKey(kKindShow, {"version"});
    RouterReply<vyosResponse> first = c.get(key, kOpModeLifetime, fetch);
    EXPECT_EQ(first.callError().has_value(), tc.result.callError().has_value()) << tc.name;
    clock.advance(2s);
    RouterReply<vyosResponse> second = c.get(key, kOpModeLifetime, fetch);
    EXPECT_EQ(calls, tc.cached ? 1 : 2) << tc.name;
    EXPECT_EQ(c.contains(key), tc.cached) << tc.name;
    if (tc.cached) {
      EXPECT_EQ(second->Error, std::optional<std::string>("Invalid command")) << tc.name;
    }
  }
}

TEST(ReadCache, InvalidationDuringASlowMissKeepsTheAnswerOut) {
  readCache c;
  std::promise<void> inFetch, release;
  auto fetched = std::async(std::launch::async, [&] {
    return c.get(kKey, 1h, [&] {
      inFetch.set_value();
      release.get_future().wait();
      return RouterReply<vyosResponse>::answer(text("before the write"));
    });
  });
  inFetch.get_future().wait();
  c.invalidate(kKindConfig);
  release.set_value();
  EXPECT_EQ(dataOf(fetched.get()), "before the write");
  EXPECT_FALSE(c.contains(kKey));
}

// Two misses of one key at once: the second waits for the first one's fetch
// unless the cache was invalidated after that fetch began.
TEST(ReadCache, AMissWhileTheKeyIsFetchedSharesThatFetch) {
  struct Case {
    const char* name;
    bool fails;          // the first fetch fails (the router is unreachable)
    bool invalidated;    // a write invalidates between the two misses
    int calls;           // fetches made for the two misses
    const char* second;  // what the second miss answers
    const char* kept;    // the entry afterwards; "" for none
  };
  const Case cases[] = {
      {"an answer is shared and kept", false, false, 1, "first", "first"},
      {"a failure is shared and not kept", true, false, 1, "error: POST /show: unreachable", ""},
      {"after an invalidation the miss fetches anew", false, true, 2, "second", "second"},
  };
  const std::string routes = cacheKey(kKindShow, {"ip", "route"});
  for (const Case& tc : cases) {
    readCache c;
    std::atomic<int> calls{0};
    std::promise<void> inFetch, release;
    auto first = std::async(std::launch::async, [&] {
      return c.getShared(routes, 1h, [&] {
        ++calls;
        inFetch.set_value();
        release.get_future().wait();
        if (tc.fails) return RouterReply<vyosResponse>::failure(VyOSErrorKind::Transport, "POST /show: unreachable");
        return RouterReply<vyosResponse>::answer(text("first"));
      });
    });
    inFetch.get_future().wait();
    if (tc.invalidated) c.invalidate(kKindConfig);
    auto second = std::async(std::launch::async, [&] {
      return c.getShared(routes, 1h, [&] {
        ++calls;
        return RouterReply<vyosResponse>::answer(text("second"));
      });
    });
    if (!tc.invalidated) {
      EXPECT_TRUE(qbtest::eventually([&] { return c.waiters(routes) != 0; })) << tc.name;
    } else {
      second.wait();
    }
    release.set_value();
    RouterReply<SharedResponse> a = first.get(), b = second.get();
    EXPECT_EQ(calls, tc.calls) << tc.name;
    EXPECT_EQ(dataOf(copyOf(b)), tc.second) << tc.name;
    if (!tc.invalidated) {
      EXPECT_EQ(a.value(), b.value()) << tc.name;  // one answer, not a copy
    }
    if (*tc.kept) {
      EXPECT_EQ(dataOf(c.get(routes, 1h, nullptr)), tc.kept) << tc.name;
    } else {
      EXPECT_FALSE(c.contains(routes)) << tc.name;
    }
    EXPECT_EQ(c.waiters(routes), 0u) << tc.name;
  }
}

TEST(ReadCache, RefreshAfterAnInvalidationStoresNothing) {
  qbtest::ManualClock clock;
  readCache c(clock.nowFunction());
  const std::string other = cacheKey(kKindShow, {"version"});
  c.put(other, text("old"));
  clock.advance(10s);

  std::promise<void> inFetch, release;
  EXPECT_EQ(dataOf(c.get(other, kOpModeLifetime,
                         [&] {
                           inFetch.set_value();
                           release.get_future().wait();
                           return RouterReply<vyosResponse>::answer(text("new"));
                         })),
            "old");
  inFetch.get_future().wait();
  c.invalidate(kKindConfig);  // any kind: the generation moved
  release.set_value();
  c.waitForRefreshes();
  ASSERT_TRUE(c.contains(other));
  EXPECT_EQ(dataOf(c.get(other, 1h, nullptr)), "old");
}

TEST(ReadCache, PutDuringARefreshStillLetsTheRefreshReplaceIt) {
  qbtest::ManualClock clock;
  readCache c(clock.nowFunction());
  c.put(kKey, text("first"));
  clock.advance(2h);
  std::promise<void> inFetch, release;
  EXPECT_EQ(dataOf(c.get(kKey, 1h,
                         [&] {
                           inFetch.set_value();
                           release.get_future().wait();
                           return RouterReply<vyosResponse>::answer(text("refreshed"));
                         })),
            "first");
  inFetch.get_future().wait();
  c.put(kKey, text("put meanwhile"));
  release.set_value();
  c.waitForRefreshes();
  EXPECT_EQ(dataOf(c.get(kKey, 1h, nullptr)), "refreshed");
}

TEST(ReadCache, PutIfCurrentRefusesAnAnswerOlderThanAnInvalidation) {
  readCache c;
  uint64_t gen = c.generation();
  EXPECT_TRUE(c.putIfCurrent(kKey, text("a"), gen));
  c.invalidate(kKindRaw);
  EXPECT_EQ(c.generation(), gen + 1);
  EXPECT_TRUE(c.contains(kKey));  // another kind stays
  EXPECT_FALSE(c.putIfCurrent(kKey, text("b"), gen));
  EXPECT_EQ(dataOf(c.get(kKey, 1h, nullptr)), "a");
}

TEST(ReadCache, InvalidateByKindTouchesThatKindAlone) {
  readCache c;
  for (const auto& k : {cacheKey(kKindShow, {"version"}), cacheKey(kKindShow, {}), cacheKey(kKindConfig, {}),
                        cacheKey(kKindCommands, {"system"}), cacheKey(kKindRaw, {"nat"})}) {
    c.put(k, text("x"));
  }
  c.invalidate(kKindShow);
  EXPECT_EQ(c.size(), 3u);
  EXPECT_FALSE(c.contains(cacheKey(kKindShow, {"version"})));
  EXPECT_TRUE(c.contains(cacheKey(kKindConfig, {})));
  c.invalidate(kKindConfig);
  c.invalidate(kKindCommands);
  c.invalidate(kKindRaw);
  EXPECT_EQ(c.size(), 0u);
}

TEST(ReadCache, EntriesLongPastTheirLifetimeGoAsNewKeysArrive) {
  qbtest::ManualClock clock;
  readCache c(clock.nowFunction());
  FakeRouter router;
  // Host lookups: every host name is a key of its own.
  for (int i = 0; i < 100; ++i) {
    c.get(cacheKey(kKindShow, {"host", "name", std::to_string(i) + ".example"}), kOpModeLifetime, router.answering("x"))
        .IgnoreError();
  }
  c.get(kKey, 1h, router.answering("cfg")).IgnoreError();
  EXPECT_EQ(c.size(), 101u);
  // Stale, but not long past: they stay to be answered at once.
  clock.advance(4s);
  c.get(cacheKey(kKindShow, {"version"}), kOpModeLifetime, router.answering("v")).IgnoreError();
  EXPECT_EQ(c.size(), 102u);
  // Many lifetimes past: they go; the configuration entry and the new one stay.
  clock.advance(kStaleLifetimes * kOpModeLifetime);
  const std::string fresh = cacheKey(kKindShow, {"system", "uptime"});
  c.get(fresh, kOpModeLifetime, router.answering("u")).IgnoreError();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_TRUE(c.contains(kKey));
  EXPECT_TRUE(c.contains(fresh));
  EXPECT_EQ(router.calls, 103);
}

// What the tests of the route table's shared answers and their records
// start from: a cache on a manual clock, the router double that answers it
// and the table's key.
class RouteTableCache : public ::testing::Test {
 protected:
  // The table as the router answers it first, as the cache shares it.
  RouterReply<SharedResponse> firstTable() {
    return c.getShared(routes, kOpModeLifetime, router.answering("one\ntwo"));
  }

  qbtest::ManualClock clock;
  readCache c{clock.nowFunction()};
  FakeRouter router;
  const std::string routes = cacheKey(kKindShow, {"ip", "route"});
};

// The stale route table is answered at once after other keys were stored,
// while one refresh fetches it again.
TEST_F(RouteTableCache, StaleOpModeEntryOutlivesOtherStoresAndAnswersAtOnce) {
  c.get(routes, kOpModeLifetime, router.answering("table v1")).IgnoreError();
  clock.advance(5s);
  c.get(cacheKey(kKindShow, {"arp"}), kOpModeLifetime, router.answering("arp")).IgnoreError();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  readCache::Fetch slow = [&] {
    released.wait();
    return RouterReply<vyosResponse>::answer(text("table v2"));
  };
  EXPECT_EQ(dataOf(c.get(routes, kOpModeLifetime, slow)), "table v1");
  release.set_value();
  c.waitForRefreshes();
  EXPECT_EQ(dataOf(c.get(routes, kOpModeLifetime, router.answering("unused"))), "table v2");
  EXPECT_EQ(router.calls, 2);
}

TEST(ReadCache, SizeBoundDropsTheOldestStoredFirst) {
  qbtest::ManualClock clock;
  readCache c(clock.nowFunction(), 3500);
  FakeRouter router;
  const std::string big(1000, 'x');
  for (int i = 0; i < 3; ++i) {
    const std::string name = fmt::format("t{}", i);
    c.get(cacheKey(kKindShow, {name}), kOpModeLifetime, router.answering(big)).IgnoreError();
    clock.advance(1ms);
  }
  EXPECT_EQ(c.size(), 3u);
  c.get(cacheKey(kKindShow, {"t3"}), kOpModeLifetime, router.answering(big)).IgnoreError();
  EXPECT_FALSE(c.contains(cacheKey(kKindShow, {"t0"})));
  EXPECT_TRUE(c.contains(cacheKey(kKindShow, {"t1"})));
  EXPECT_TRUE(c.contains(cacheKey(kKindShow, {"t3"})));
  EXPECT_LE(c.bytes(), 3500u);
  // An answer larger than the whole bound is still handed to its reader and
  // kept alone; invalidating empties the count.
  EXPECT_EQ(dataOf(c.get(kKey, 1h, router.answering(std::string(5000, 'y')))), std::string(5000, 'y'));
  EXPECT_EQ(c.size(), 1u);
  c.invalidate(kKindConfig);
  EXPECT_EQ(c.bytes(), 0u);
}

TEST_F(RouteTableCache, ReadersShareOneAnswerAndRecordsMadeOncePerAnswer) {
  RouterReply<SharedResponse> a = firstTable();
  RouterReply<SharedResponse> b = c.getShared(routes, kOpModeLifetime, router.answering("unused"));
  ASSERT_TRUE(a.outcome() != VyOSOutcome::NoAnswer && b.outcome() != VyOSOutcome::NoAnswer);
  EXPECT_EQ(a.value(), b.value());  // the same object, not a copy

  std::atomic<int> made{0};
  auto lines = [&](const SharedResponse& res) {
    return [&made, res] {
      ++made;
      return std::make_shared<const size_t>(res->Data.get_ref<const std::string&>().size());
    };
  };
  EXPECT_EQ(*c.records<size_t>(routes, a.value(), lines(a.value())), 7u);
  EXPECT_EQ(*c.records<size_t>(routes, b.value(), lines(b.value())), 7u);
  EXPECT_EQ(made, 1);

  // A stale answer keeps no records: each reader makes its own until the
  // refreshed answer is there, which gets records of its own. The reader
  // still holding the old answer gets records made for it alone.
  clock.advance(4s);
  EXPECT_EQ(*c.records<size_t>(routes, a.value(), lines(a.value())), 7u);
  EXPECT_EQ(*c.records<size_t>(routes, a.value(), lines(a.value())), 7u);
  EXPECT_EQ(made, 3);
  c.getShared(routes, kOpModeLifetime, router.answering("three")).IgnoreError();
  c.waitForRefreshes();
  RouterReply<SharedResponse> fresh = c.getShared(routes, kOpModeLifetime, router.answering("unused"));
  EXPECT_NE(fresh.value(), a.value());
  EXPECT_EQ(*c.records<size_t>(routes, fresh.value(), lines(fresh.value())), 5u);
  EXPECT_EQ(*c.records<size_t>(routes, a.value(), lines(a.value())), 7u);
  EXPECT_EQ(*c.records<size_t>(routes, fresh.value(), lines(fresh.value())), 5u);
  EXPECT_EQ(made, 5);
  EXPECT_EQ(a.value()->Data, "one\ntwo");  // unchanged for its holder
}

// Readers of a stale answer rendering a long answer from its records at
// the same time share one copy of them; none is kept once none holds them.
TEST_F(RouteTableCache, ReadersOfAStaleAnswerShareTheRecordsOneHolds) {
  RouterReply<SharedResponse> a = firstTable();
  ASSERT_TRUE(a.outcome() != VyOSOutcome::NoAnswer);
  std::atomic<int> made{0};
  auto lines = [&] {
    ++made;
    return std::make_shared<const size_t>(a.value()->Data.get_ref<const std::string&>().size());
  };
  auto kept = c.records<size_t>(routes, a.value(), lines);
  clock.advance(4s);
  auto first = c.records<size_t>(routes, a.value(), lines);
  auto second = c.records<size_t>(routes, a.value(), lines);
  EXPECT_EQ(first.get(), kept.get());
  EXPECT_EQ(second.get(), kept.get());
  EXPECT_EQ(made, 1);
  kept.reset();
  first.reset();
  second.reset();
  EXPECT_EQ(*c.records<size_t>(routes, a.value(), lines), 7u);
  EXPECT_EQ(made, 2);
}

// Readers of one answer that come while its records are being made wait
// for that one making and share its records, whether the answer is fresh,
// stale with no records held, or no longer the entry's; a making that fails
// fails its waiters, and the next reader makes them anew.
TEST(ReadCache, ConcurrentReadersOfOneAnswerMakeItsRecordsOnce) {
  enum class State { Fresh, StaleUnheld, Replaced };
  const struct {
    const char* name;
    State state;
    bool fails;
  } cases[] = {
      {"fresh", State::Fresh, false},
      {"stale, none held", State::StaleUnheld, false},
      {"no longer the entry's", State::Replaced, false},
      {"the making fails", State::Fresh, true},
  };
  constexpr int kReaders = 4;
  for (const auto& tc : cases) {
    qbtest::ManualClock clock;
    readCache c(clock.nowFunction());
    FakeRouter router;
    const std::string routes = cacheKey(kKindShow, {"ip", "route"});
    RouterReply<SharedResponse> a = c.getShared(routes, kOpModeLifetime, router.answering("one\ntwo"));
    ASSERT_TRUE(a.outcome() != VyOSOutcome::NoAnswer);
    if (tc.state == State::StaleUnheld) {
      c.records<size_t>(routes, a.value(), [] { return std::make_shared<const size_t>(0); });  // made and let go
      clock.advance(4s);
    } else if (tc.state == State::Replaced) {
      c.put(routes, text("three"));
    }
    std::atomic<int> made{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto lines = [&] {
      if (++made == 1) released.wait();
      if (tc.fails) throw std::runtime_error("no records");
      return std::make_shared<const size_t>(a.value()->Data.get_ref<const std::string&>().size());
    };
    std::vector<std::future<std::shared_ptr<const size_t>>> readers;
    readers.push_back(std::async(std::launch::async, [&] { return c.records<size_t>(routes, a.value(), lines); }));
    ASSERT_TRUE(qbtest::eventually([&] { return made == 1; })) << tc.name;
    for (int i = 1; i < kReaders; ++i) {
      readers.push_back(std::async(std::launch::async, [&] { return c.records<size_t>(routes, a.value(), lines); }));
    }
    EXPECT_TRUE(qbtest::eventually([&] { return c.recordsWaiters() == kReaders - 1; })) << tc.name;
    release.set_value();
    std::vector<std::shared_ptr<const size_t>> got;
    for (auto& r : readers) {
      if (tc.fails) {
        EXPECT_THROW(r.get(), std::runtime_error) << tc.name;
      } else {
        got.push_back(r.get());
      }
    }
    EXPECT_EQ(made, 1) << tc.name;
    for (const auto& g : got) {
      EXPECT_EQ(g.get(), got.front().get()) << tc.name;  // one making, shared
      EXPECT_EQ(*g, 7u) << tc.name;
    }
    EXPECT_EQ(c.recordsWaiters(), 0u) << tc.name;
    if (tc.fails) {
      EXPECT_THROW(c.records<size_t>(routes, a.value(), lines), std::runtime_error) << tc.name;
      EXPECT_EQ(made, 2) << tc.name;
    }
  }
}

// A request run where nothing may block reads the answer its admission
// pinned; when another reader is making that answer's records, it makes its
// own rather than wait, though the cache dropped the entry meanwhile. The
// other's records, once made, are still shared with later readers.
TEST_F(RouteTableCache, WhereNothingMayBlockAReaderMakesItsOwnRecordsRatherThanWait) {
  RouterReply<SharedResponse> a = firstTable();
  ASSERT_TRUE(a.outcome() != VyOSOutcome::NoAnswer);
  auto pins = std::make_shared<ReadPins>();
  ASSERT_TRUE(c.pin(routes, kOpModeLifetime, *pins));
  std::atomic<int> made{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto lines = [&] {
    if (++made == 1) released.wait();
    return std::make_shared<const size_t>(a.value()->Data.get_ref<const std::string&>().size());
  };
  auto maker = std::async(std::launch::async, [&] { return c.records<size_t>(routes, a.value(), lines); });
  ASSERT_TRUE(qbtest::eventually([&] { return made == 1; }));
  c.invalidate(kKindShow);
  std::shared_ptr<const size_t> own;
  {
    NonBlockingScope scope;
    ReadPins::Use use(pins);
    RouterReply<SharedResponse> pinned = c.getShared(routes, kOpModeLifetime, router.answering("unused"));
    ASSERT_EQ(pinned.value(), a.value());
    own = c.records<size_t>(routes, pinned.value(), lines);
    EXPECT_EQ(c.recordsWaiters(), 0u);
  }
  EXPECT_EQ(made, 2);
  EXPECT_EQ(*own, 7u);
  release.set_value();
  auto shared = maker.get();
  EXPECT_NE(shared.get(), own.get());
  EXPECT_EQ(*shared, 7u);
  EXPECT_EQ(router.calls, 1);
}

TEST(ReadCache, DestructionWaitsForRunningRefreshes) {
  qbtest::ManualClock clock;
  auto c = std::make_unique<readCache>(clock.nowFunction());
  c->put(kKey, text("old"));
  clock.advance(2h);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> inFetch;
  c->get(kKey, 1h, [&, finished] {
     inFetch.set_value();
     std::this_thread::sleep_for(50ms);  // real time: a destructor that did not wait would be done by then
     finished->store(true);
     return RouterReply<vyosResponse>::answer(text("new"));
   }).IgnoreError();
  inFetch.get_future().wait();
  c.reset();
  EXPECT_TRUE(finished->load());
}

TEST(WakeSignal, OneSlotNeverBlocks) {
  WakeSignal s;
  EXPECT_FALSE(s.take());
  s.notify();
  s.notify();  // dropped: one is already pending
  EXPECT_TRUE(s.pending());
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());
  EXPECT_FALSE(s.waitFor(1ms));

  std::thread late([&] { s.notify(); });
  EXPECT_TRUE(s.waitFor(10s));
  late.join();

  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(s.waitFor(10s, stop.get_token()));
  stopper.join();
}
