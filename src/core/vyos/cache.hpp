// The per-client cache of router reads, and the wake signal through which
// configuration writes wake the cache primer.
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/base/duration.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/vyos/response.hpp"

namespace qb {

// Kinds of cached reads. A key is the kind followed, for each path word, by
// the unit separator (U+001F) and the word, a separator or "%" inside the
// word written as "%1F" or "%25" so that different paths never share a key.
// No kind is the beginning of another, so dropping a kind touches that kind
// alone.
inline constexpr std::string_view kKindConfig = "cfg";
inline constexpr std::string_view kKindCommands = "cmds";
inline constexpr std::string_view kKindRaw = "raw";
inline constexpr std::string_view kKindShow = "show";

inline constexpr Duration kConfigLifetime = std::chrono::hours(1);
inline constexpr Duration kOpModeLifetime = std::chrono::seconds(3);

// A stale entry is answered at once while it is fetched again; one this many
// lifetimes past its store (a key nobody reads any more) is dropped as new
// keys arrive.
inline constexpr int kStaleLifetimes = 20;
// The most answer bytes (roughly) that a cache holds; the oldest entries go
// first when a store passes it.
inline constexpr size_t kCacheBytes = size_t{512} << 20;

std::string cacheKey(std::string_view kind, const std::vector<std::string>& path);

class ReadPins;

// Keeps the last answer of every read for a lifetime given by the reader;
// answers a stale entry at once while one background task fetches it again.
// Answers carrying the router's error are cached like data; failed requests
// are not. Safe for concurrent use.
class readCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;
  using Fetch = std::function<RouterReply<vyosResponse>()>;

  // now: the clock (the steady clock when empty); tests inject their own.
  // maxBytes: the bound on the answers held (see kCacheBytes).
  explicit readCache(Now now = {}, size_t maxBytes = kCacheBytes);
  // Waits for every background refresh to end.
  ~readCache();
  readCache(const readCache&) = delete;
  readCache& operator=(const readCache&) = delete;

  // A fresh entry as it is; a stale one at once (starting one background
  // refresh when none runs); a missing one fetched now and stored unless an
  // invalidation happened while it was fetched. A miss while the same key is
  // already being fetched, with no invalidation since that fetch began, waits
  // for that fetch and shares its result (a failure included) instead of
  // asking the router again.
  // Where blocking is forbidden (core/base/blocking.hpp), an entry the
  // calling thread has pinned (ReadPins) answers, else a fresh one; else the
  // thread rule is broken (mayBlock throws) before any change.
  RouterReply<vyosResponse> get(const std::string& key, Duration lifetime, Fetch fetch);
  // The same without a copy: the answer as the cache holds it. For readers
  // of large answers.
  RouterReply<SharedResponse> getShared(const std::string& key, Duration lifetime, Fetch fetch);
  // Records made from a cached answer (the parsed lines of a long text, say),
  // kept beside it while the key's entry holds that very answer and it is
  // fresh, so that its readers parse it once; once it is stale they are
  // still shared by its readers while any of them holds them (a long answer
  // rendered from them), and made again only when none does. make() runs
  // without the lock and gives a std::shared_ptr<const T>. Readers of one
  // answer that come while its records are being made wait for them and
  // share them (an exception of make() included) instead of making their
  // own, whether or not the entry still holds that answer; where blocking is
  // forbidden such a reader makes its own rather than wait. An answer the
  // entry no longer holds gets records made for its readers alone.
  template <class T, class Make>
  std::shared_ptr<const T> records(const std::string& key, const SharedResponse& res, Make make) {
    return std::static_pointer_cast<const T>(
        sharedRecords(key, res, typeid(T), [&]() -> std::shared_ptr<const void> { return make(); }));
  }
  // The entry when it is younger than lifetime; nothing else. Changes
  // nothing (not even the entry's recorded lifetime) and never fetches.
  std::optional<vyosResponse> fresh(const std::string& key, Duration lifetime) const;
  // Holds the entry in pins when it is younger than lifetime; false when
  // there is none. Changes nothing in the cache and never fetches.
  bool pin(const std::string& key, Duration lifetime, ReadPins& pins) const;
  // Stores the answer under the key with the current time, unconditionally.
  void put(const std::string& key, vyosResponse res);
  // Stores the answer only when the generation still is gen, that is when no
  // invalidation happened since gen was read; returns whether it was stored.
  bool putIfCurrent(const std::string& key, vyosResponse res, uint64_t gen);
  // Increases the generation and drops every entry whose key begins with prefix.
  void invalidate(std::string_view prefix);
  uint64_t generation() const;
  // Keeps at most max entries whose key begins with prefix, dropping the
  // oldest stored first. For key families that carry request input (looked-up
  // host names); leaves the generation alone, so no other read is affected.
  void limitKeys(std::string_view prefix, size_t max);
  // The body of a background refresh task.
  void refresh(const std::string& key, const Fetch& fetch);

  // Blocks until no background refresh runs.
  void waitForRefreshes();
  // Number of entries held; for tests and diagnostics.
  size_t size() const;
  // The answer bytes held, as the size bound counts them.
  size_t bytes() const;
  bool contains(const std::string& key) const;
  // Misses waiting for the fetch of the key now running; for tests.
  size_t waiters(const std::string& key) const;
  // Readers waiting for records being made (of any answer); for tests.
  size_t recordsWaiters() const;

 private:
  struct cacheEntry {
    SharedResponse res;
    Clock::time_point at;
    Duration lifetime{0};  // as the last reader gave it; zero when only put
    bool refreshing = false;
    size_t bytes = 0;  // what the size bound counts for this entry
    // Records made from res (see records()), of the type named.
    std::shared_ptr<const void> records;    // while res is fresh
    std::weak_ptr<const void> heldRecords;  // the same, or those its readers hold
    const std::type_info* recordsType = nullptr;
  };

  Clock::time_point now() const;
  // Stores under mu_, then keeps the bounds: entries long past their
  // lifetime and, past the size bound, the oldest go.
  void storeLocked(const std::string& key, SharedResponse res, Duration lifetime) QB_REQUIRES(mu_);
  void replaceLocked(cacheEntry& e, SharedResponse res, Clock::time_point at) QB_REQUIRES(mu_);
  void boundLocked(Clock::time_point t, const std::string& kept) QB_REQUIRES(mu_);
  void eraseLocked(std::unordered_map<std::string, cacheEntry>::iterator it) QB_REQUIRES(mu_);
  void startRefresh(const std::string& key, Fetch fetch);
  std::shared_ptr<const void> sharedRecords(const std::string& key, const SharedResponse& res,
                                            const std::type_info& type,
                                            const std::function<std::shared_ptr<const void>()>& make);
  std::shared_ptr<const void> findRecordsLocked(const std::string& key, const SharedResponse& res,
                                                const std::type_info& type) QB_REQUIRES(mu_);
  std::shared_ptr<const void> keepRecordsLocked(const std::string& key, const SharedResponse& res,
                                                const std::type_info& type, std::shared_ptr<const void> made)
      QB_REQUIRES(mu_);

  // A miss being fetched, which later misses of its key may wait for while
  // the generation is still the one it began in.
  struct Flight {
    uint64_t gen;
    uint64_t id;  // tells this fetch from a later one of the same key
    std::shared_future<RouterReply<SharedResponse>> result;
    size_t waiters;  // misses that joined it
  };

  Now now_;          // set at construction, read without the lock
  size_t maxBytes_;  // the same
  mutable Mutex mu_;
  std::unordered_map<std::string, cacheEntry> entries_ QB_GUARDED_BY(mu_);
  std::unordered_map<std::string, Flight> flights_ QB_GUARDED_BY(mu_);
  // Records being made: one maker for each answer and type, which the other
  // readers of that answer wait for. Few at a time, so a list.
  struct RecordsFlight {
    SharedResponse answer;  // held by its maker anyway
    const std::type_info* type;
    std::shared_future<std::shared_ptr<const void>> result;
    size_t waiters;
  };
  std::vector<RecordsFlight> recordsFlights_ QB_GUARDED_BY(mu_);
  uint64_t flightIds_ QB_GUARDED_BY(mu_) = 0;
  size_t bytes_ QB_GUARDED_BY(mu_) = 0;
  uint64_t gen_ QB_GUARDED_BY(mu_) = 0;

  // Refresh tasks: joined when they are found finished, and all of them on
  // destruction, so that none outlives the cache.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Mutex tasksMu_;
  std::vector<Task> tasks_ QB_GUARDED_BY(tasksMu_);
};

// Cached answers held for one request: found fresh by readCache::pin when
// its admission placed it on an I/O thread (core/http/admission.hpp), and
// answered to that request's reads there (inside a NonBlockingScope) while
// a Use of them is alive on the thread, whatever the cache holds by then: a
// concurrent invalidation, expiry or eviction cannot make such a run block.
// Filled on one thread, then read only.
class ReadPins {
 public:
  void hold(std::string key, SharedResponse res) { held_.emplace_back(std::move(key), std::move(res)); }
  // The answer held for key; null when none is.
  const SharedResponse* find(std::string_view key) const;
  // The pins of the calling thread's Use; null outside one.
  static const ReadPins* current();

  // Makes pins (null: none) the calling thread's while alive; nests.
  class Use {
   public:
    explicit Use(std::shared_ptr<const ReadPins> pins);
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    std::shared_ptr<const ReadPins> pins_;
    const ReadPins* outer_;
  };

 private:
  std::vector<std::pair<std::string, SharedResponse>> held_;
};

// A one-slot signal: notify never blocks, and a notify that finds a signal
// pending is dropped. Waiters take the pending signal.
class WakeSignal {
 public:
  void notify();
  // Takes a pending signal without waiting.
  bool take();
  // Waits up to timeout for a signal; true when one was taken.
  bool waitFor(Duration timeout);
  // As waitFor, but also returns (false) as soon as stop is requested.
  bool waitFor(Duration timeout, std::stop_token stop);
  bool pending() const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ QB_GUARDED_BY(mu_) = false;
};

}  // namespace qb
