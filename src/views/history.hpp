// The interface-rate history: a background sampler that every interval (5 s)
// reads every configured interface's counters straight from the router,
// derives receive and transmit byte rates and keeps the newest samples (240)
// of every interface in memory, for GET /api/interfaces/history and the
// metrics exposition. Nothing is persisted.
//
// One writer (the sampler task), which holds the write lock only while it
// appends a pass: the router reads come before, without the lock. Readers
// take the read lock and receive copies. Series are never removed, so memory
// is bounded by the capacity times the interfaces ever seen.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/duration.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/base/ticker.hpp"
#include "views/opmode.hpp"

namespace qb::views {

inline constexpr Duration kHistoryInterval = std::chrono::seconds(5);
inline constexpr size_t kHistoryCapacity = 240;
inline constexpr int64_t kHistoryDefaultPoints = 120;

// One sample of one interface: when (Unix ms), the byte counters and the
// rates since the previous sample in bytes per second.
struct Sample {
  int64_t t = 0;
  uint64_t rxb = 0;
  uint64_t txb = 0;
  double rx = 0;
  double tx = 0;
  bool operator==(const Sample&) const = default;
};
// {"t", "rxb", "txb", "rx", "tx"}
void to_json(ordered_json& j, const Sample& s);

class History {
 public:
  // One read of every interface's details (or its failure).
  using Collect = std::function<InterfaceCollection()>;
  // Now as Unix milliseconds.
  using NowMillis = std::function<int64_t()>;

  // now: the clock of the samples (the system clock when empty); ticks:
  // the clock that Run paces its passes by.
  explicit History(Collect collect, Duration interval = kHistoryInterval, size_t capacity = kHistoryCapacity,
                   NowMillis now = {}, TaskClock ticks = {});

  // The sampler task: one pass at once, then one per interval until stop is
  // requested (a pass under way runs to its end).
  void Run(std::stop_token stop);
  // One sample pass. A failed read is logged at debug level ("history
  // sample skipped") and changes nothing.
  void collect();
  // Appends one pass of records taken at t (Unix ms), in name order.
  void add(const std::vector<InterfaceDetail>& records, int64_t t);

  // Interface name to a copy of its series, oldest first: the newest n
  // samples when 0 < n < its length, else all of them.
  std::map<std::string, std::vector<Sample>> Snapshot(int64_t n) const;
  // Interface name to its newest sample.
  std::map<std::string, Sample> snapshotLatest() const;

  Duration interval() const { return interval_; }

 private:
  Collect collect_;
  Duration interval_;
  size_t capacity_;
  NowMillis now_;
  TaskClock ticks_;  // read by Run alone
  mutable SharedMutex mu_;
  std::map<std::string, std::deque<Sample>> series_ QB_GUARDED_BY(mu_);
};

// The "points" query value: a decimal integer read from its beginning
// (leading blanks, an optional sign, digits; the rest ignored); the default
// when there is none to read.
int64_t parsePoints(const std::string& value);

// GET /api/interfaces/history?points=N:
// {"interval_ms": 5000, "series": {name: [Sample...]}}
void handleHistory(History& h, http::ResponseWriter& w, http::Request& r);

}  // namespace qb::views
