/*
 * Reads interface byte counters on a schedule, keeps a bounded series of samples per interface and
 * serves those series as JSON. Run paces the passes by the task clock and calls collect for each
 * one. collect reads through collect_, stamps the result with now_ and hands it to add. add works
 * out each rate against that interface's previous sample while holding the write lock. Snapshot
 * copies the newest n samples under the read lock, and handleHistory turns the points query into
 * n.
 */
#include "views/history.hpp"

#include "core/http/httputil.hpp"
#include "core/base/log.hpp"
#include "core/base/numbers.hpp"
#include "core/base/ticker.hpp"
#include "views/stream.hpp"

namespace qb::views {

namespace {

// The "bytes" entry of a counter map, or 0 when the router gave none, so a missing counter reads
// as zero.
uint64_t counter(const std::map<std::string, uint64_t>& counters) {
  auto it = counters.find("bytes");
  return it == counters.end() ? 0 : it->second;
}

// Bytes per second between two readings of a counter; a counter that went
// back (a reset) gives 0, never a negative rate.
double rate(uint64_t now, uint64_t before, double seconds) {
  if (now < before) return 0;
  return static_cast<double>(now - before) / seconds;
}

}  // namespace

void to_json(ordered_json& j, const Sample& s) {
  j = ordered_json::object();
  j["t"] = s.t;
  j["rxb"] = s.rxb;
  j["txb"] = s.txb;
  j["rx"] = s.rx;
  j["tx"] = s.tx;
}

History::History(Collect collect, Duration interval, size_t capacity, NowMillis now, TaskClock ticks)
    : collect_(std::move(collect)),
      interval_(interval),
      capacity_(capacity),
      now_(std::move(now)),
      ticks_(std::move(ticks)) {
  // An empty clock falls back to unixMillisNow, so tests can inject time while production uses the
  // system clock.
  if (!now_) now_ = unixMillisNow;
}

void History::Run(std::stop_token stop) {
  TickSchedule ticks(interval_, ticks_.now());
  // The first pass runs before any sleep; it has no previous sample, so its rates stay 0.
  collect();
  while (ticks_.sleepUntil(ticks.due(), stop)) {
    ticks.take(ticks_.now());
    collect();
  }
}

void History::collect() {
  InterfaceCollection c = collect_();
  if (!c.ok()) {
    log::debug("history sample skipped", {{"err", c.err->Error()}});
    return;
  }
  add(c.interfaces, now_());
}

void History::add(const std::vector<InterfaceDetail>& records, int64_t t) {
  WriterLock lock(mu_);
  for (const auto& rec : records) {
    Sample s;
    s.t = t;
    s.rxb = counter(rec.rx);
    s.txb = counter(rec.tx);
    auto& series = series_[rec.name];
    if (!series.empty()) {
      const Sample& prev = series.back();
      // Example: prev.t 10000 and t 15000 give dt 5.0, and rxb going from 1000 to 6000 gives rx
      // 1000 B/s. A dt of zero or less leaves both rates at 0.
      double dt = static_cast<double>(t - prev.t) / 1000.0;
      if (dt > 0) {
        s.rx = rate(s.rxb, prev.rxb, dt);
        s.tx = rate(s.txb, prev.txb, dt);
      }
    }
    // The trim after the push keeps only the newest capacity_ samples, dropping the oldest from
    // the front.
    series.push_back(s);
    while (series.size() > capacity_) series.pop_front();
  }
}

std::map<std::string, std::vector<Sample>> History::Snapshot(int64_t n) const {
  std::map<std::string, std::vector<Sample>> out;
  ReaderLock lock(mu_);
  for (const auto& [name, series] : series_) {
    auto from = series.begin();
    // Example: a series of 240 with n 120 starts at index 120. An n of zero or less, or one at
    // least the length, copies the whole series.
    if (n > 0 && static_cast<uint64_t>(n) < series.size()) from = series.end() - n;
    out.emplace(name, std::vector<Sample>(from, series.end()));
  }
  return out;
}

std::map<std::string, Sample> History::snapshotLatest() const {
  std::map<std::string, Sample> out;
  ReaderLock lock(mu_);
  for (const auto& [name, series] : series_)
    if (!series.empty()) out.emplace(name, series.back());
  return out;
}

int64_t parsePoints(const std::string& value) {
  // No value at all gives the default without parsing.
  if (value.empty()) return kHistoryDefaultPoints;
  return parseLeadingInt(value).value_or(kHistoryDefaultPoints);
}

void handleHistory(History& h, http::ResponseWriter& w, http::Request& r) {
  auto series = h.Snapshot(parsePoints(r.queryValue("points")));
  ordered_json bySeries = ordered_json::object();
  for (const auto& [name, samples] : series) bySeries[name] = samples;
  ordered_json answer = ordered_json::object();
  answer["interval_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(h.interval()).count();
  answer["series"] = std::move(bySeries);
  writeJSON(w, answer);
}

}  // namespace qb::views
