#include "core/vyos/cache.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/base/blocking.hpp"
#include "core/base/text.hpp"

namespace qb {

namespace {

constexpr char kUnitSeparator = '\x1f';

// What an answer costs the cache, roughly: its texts in full, and a few
// dozen bytes for every node of a tree.
size_t treeBytes(const json& v) {
  size_t n = 32;
  if (v.is_string()) {
    n += v.get_ref<const std::string&>().size();
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + treeBytes(it.value());
  } else if (v.is_array()) {
    for (const auto& e : v) n += treeBytes(e);
  }
  return n;
}

size_t answerBytes(const std::string& key, const vyosResponse& res) {
  return key.size() + (res.Error ? res.Error->size() : 0) + treeBytes(res.Data) + 64;
}

}  // namespace

std::string cacheKey(std::string_view kind, const std::vector<std::string>& path) {
  std::string key(kind);
  for (const auto& word : path) {
    key += kUnitSeparator;
    // A separator or an escape inside a word is escaped, so that no two
    // different paths share a key: ["a\x1fb"] is not ["a", "b"].
    for (char c : word) {
      if (c == kUnitSeparator) key += "%1F";
      else if (c == '%') key += "%25";
      else key += c;
    }
  }
  return key;
}

readCache::readCache(Now now, size_t maxBytes) : now_(std::move(now)), maxBytes_(maxBytes) {}

readCache::~readCache() { waitForRefreshes(); }

readCache::Clock::time_point readCache::now() const { return now_ ? now_() : Clock::now(); }

std::optional<vyosResponse> readCache::fresh(const std::string& key, Duration lifetime) const {
  MutexLock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !(now() - it->second.at < lifetime)) return std::nullopt;
  return *it->second.res;
}

bool readCache::pin(const std::string& key, Duration lifetime, ReadPins& pins) const {
  MutexLock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || !(now() - it->second.at < lifetime)) return false;
  pins.hold(key, it->second.res);
  return true;
}

namespace {
thread_local const ReadPins* currentPins = nullptr;
}  // namespace

const SharedResponse* ReadPins::find(std::string_view key) const {
  for (const auto& [k, res] : held_)
    if (k == key) return &res;
  return nullptr;
}

const ReadPins* ReadPins::current() { return currentPins; }

ReadPins::Use::Use(std::shared_ptr<const ReadPins> pins) : pins_(std::move(pins)), outer_(currentPins) {
  if (pins_) currentPins = pins_.get();
}

ReadPins::Use::~Use() { currentPins = outer_; }

RouterReply<vyosResponse> readCache::get(const std::string& key, Duration lifetime, Fetch fetch) {
  return copyOf(getShared(key, lifetime, std::move(fetch)));
}

RouterReply<SharedResponse> readCache::getShared(const std::string& key, Duration lifetime, Fetch fetch) {
  if (blockingForbidden()) {
    // Where nothing may block, what the request's admission pinned answers,
    // else a fresh entry; anything else breaks the thread rule.
    if (const ReadPins* pins = ReadPins::current())
      if (const SharedResponse* held = pins->find(key)) return RouterReply<SharedResponse>::answer(*held);
    {
      MutexLock lk(mu_);
      auto it = entries_.find(key);
      if (it != entries_.end() && now() - it->second.at < lifetime)
        return RouterReply<SharedResponse>::answer(it->second.res);
    }
    mayBlock();
  }
  uint64_t gen = 0, id = 0;
  std::optional<std::promise<RouterReply<SharedResponse>>> mine;  // made on a miss alone
  std::shared_future<RouterReply<SharedResponse>> joined;
  {
    MutexLock lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      cacheEntry& e = it->second;
      e.lifetime = lifetime;
      if (now() - e.at < lifetime) return RouterReply<SharedResponse>::answer(e.res);
      // Records live beside an answer only while it is fresh: a stale one
      // is about to be replaced, and its records need not wait for that.
      // Its readers still share them while one holds them (heldRecords).
      e.records = nullptr;
      if (e.refreshing) return RouterReply<SharedResponse>::answer(e.res);
      e.refreshing = true;
      RouterReply<SharedResponse> stale = RouterReply<SharedResponse>::answer(e.res);
      lk.unlock();
      startRefresh(key, std::move(fetch));
      return stale;
    }
    // A miss: share the fetch of the key already running, unless the cache
    // was invalidated since it began (its answer may predate a write).
    if (auto f = flights_.find(key); f != flights_.end() && f->second.gen == gen_) {
      joined = f->second.result;
      ++f->second.waiters;
    } else {
      gen = gen_;
      id = ++flightIds_;
      flights_.insert_or_assign(key, Flight{gen, id, mine.emplace().get_future().share(), 0});
    }
  }
  if (joined.valid()) return joined.get();

  // This fetch's flight ends however the fetch ends; a later miss then
  // fetches anew.
  auto land = [&]() QB_REQUIRES(mu_) {
    auto f = flights_.find(key);
    if (f != flights_.end() && f->second.id == id) flights_.erase(f);
  };
  RouterReply<vyosResponse> r;
  try {
    r = fetch();
  } catch (...) {
    {
      MutexLock lk(mu_);
      land();
    }
    mine->set_exception(std::current_exception());
    throw;
  }
  RouterReply<SharedResponse> out = r.carrying(
      r.outcome() != VyOSOutcome::NoAnswer ? std::make_shared<const vyosResponse>(std::move(r.value())) : nullptr);
  {
    MutexLock lk(mu_);
    land();
    if (out.value() && gen_ == gen) storeLocked(key, out.value(), lifetime);
  }
  mine->set_value(out);
  return out;
}

void readCache::put(const std::string& key, vyosResponse res) {
  auto shared = std::make_shared<const vyosResponse>(std::move(res));
  MutexLock lk(mu_);
  storeLocked(key, std::move(shared), Duration(0));
}

bool readCache::putIfCurrent(const std::string& key, vyosResponse res, uint64_t gen) {
  auto shared = std::make_shared<const vyosResponse>(std::move(res));
  MutexLock lk(mu_);
  if (gen_ != gen) return false;
  storeLocked(key, std::move(shared), Duration(0));
  return true;
}

void readCache::replaceLocked(cacheEntry& e, SharedResponse res, Clock::time_point at) {
  bytes_ -= e.bytes;
  e.res = std::move(res);
  e.at = at;
  e.records = nullptr;  // they belong to the answer replaced
  e.heldRecords.reset();
  e.recordsType = nullptr;
}

void readCache::storeLocked(const std::string& key, SharedResponse res, Duration lifetime) {
  const auto t = now();
  const size_t size = answerBytes(key, *res);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // A refresh that may be running keeps its flag, so that the key never
    // has two at once.
    replaceLocked(it->second, std::move(res), t);
    it->second.bytes = size;
    if (lifetime > Duration(0)) it->second.lifetime = lifetime;
  } else {
    cacheEntry e;
    e.res = std::move(res);
    e.at = t;
    e.lifetime = lifetime;
    e.bytes = size;
    entries_.emplace(key, std::move(e));
  }
  bytes_ += size;
  boundLocked(t, key);
}

void readCache::eraseLocked(std::unordered_map<std::string, cacheEntry>::iterator it) {
  bytes_ -= it->second.bytes;
  entries_.erase(it);
}

void readCache::boundLocked(Clock::time_point t, const std::string& kept) {
  // Keys can carry request input (a looked-up host name, a configuration
  // path): an entry long past its lifetime is one that nobody reads, and it
  // goes. A stale entry that is still read is kept and answered at once
  // while it is fetched again. A dropped entry only costs its next reader
  // one fetch.
  for (auto e = entries_.begin(); e != entries_.end();) {
    const cacheEntry& c = e->second;
    if (!c.refreshing && c.lifetime > Duration(0) && t - c.at >= kStaleLifetimes * c.lifetime && e->first != kept) {
      auto next = std::next(e);
      eraseLocked(e);
      e = next;
    } else {
      ++e;
    }
  }
  if (bytes_ <= maxBytes_) return;
  // Past the size bound the oldest stored go first, never the entry just
  // stored (its reader has it anyway) nor one being fetched again.
  std::vector<std::pair<Clock::time_point, std::string_view>> order;
  for (const auto& [key, c] : entries_) {
    if (!c.refreshing && key != kept) order.emplace_back(c.at, key);
  }
  std::sort(order.begin(), order.end());
  std::vector<std::string> doomed;
  size_t over = bytes_ - maxBytes_;
  for (const auto& [at, key] : order) {
    if (over == 0) break;
    size_t b = entries_.find(std::string(key))->second.bytes;
    over = b >= over ? 0 : over - b;
    doomed.emplace_back(key);
  }
  for (const auto& key : doomed) eraseLocked(entries_.find(key));
}

void readCache::invalidate(std::string_view prefix) {
  MutexLock lk(mu_);
  ++gen_;
  for (auto e = entries_.begin(); e != entries_.end();) {
    if (hasPrefix(e->first, prefix)) {
      auto next = std::next(e);
      eraseLocked(e);
      e = next;
    } else {
      ++e;
    }
  }
}

void readCache::limitKeys(std::string_view prefix, size_t max) {
  MutexLock lk(mu_);
  std::vector<std::pair<Clock::time_point, std::string_view>> family;
  for (const auto& [key, e] : entries_) {
    if (hasPrefix(key, prefix)) family.emplace_back(e.at, key);
  }
  if (family.size() <= max) return;
  const size_t drop = family.size() - max;
  std::nth_element(family.begin(), family.begin() + static_cast<std::ptrdiff_t>(drop - 1), family.end());
  std::vector<std::string> doomed;
  doomed.reserve(drop);
  for (size_t i = 0; i < drop; ++i) doomed.emplace_back(family[i].second);
  for (const auto& key : doomed) eraseLocked(entries_.find(key));
}

uint64_t readCache::generation() const {
  MutexLock lk(mu_);
  return gen_;
}

void readCache::refresh(const std::string& key, const Fetch& fetch) {
  uint64_t gen = generation();
  RouterReply<vyosResponse> r = fetch();
  SharedResponse res = r.outcome() != VyOSOutcome::NoAnswer ? std::make_shared<const vyosResponse>(std::move(r.value()))
                                                            : nullptr;
  SharedResponse old;  // let go of outside the lock: it may be large
  MutexLock lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;  // invalidated (or dropped) meanwhile
  it->second.refreshing = false;
  if (res && gen_ == gen) {
    const auto t = now();
    old = it->second.res;
    replaceLocked(it->second, res, t);
    it->second.bytes = answerBytes(key, *res);
    bytes_ += it->second.bytes;
    boundLocked(t, key);
  }
}

std::shared_ptr<const void> readCache::sharedRecords(const std::string& key, const SharedResponse& res,
                                                     const std::type_info& type,
                                                     const std::function<std::shared_ptr<const void>()>& make) {
  std::shared_future<std::shared_ptr<const void>> joined;
  std::optional<std::promise<std::shared_ptr<const void>>> mine;  // made when this reader makes them
  {
    MutexLock lk(mu_);
    if (auto kept = findRecordsLocked(key, res, type)) return kept;
    auto f = std::find_if(recordsFlights_.begin(), recordsFlights_.end(),
                          [&](const RecordsFlight& f) { return f.answer == res && *f.type == type; });
    if (f != recordsFlights_.end() && !blockingForbidden()) {
      joined = f->result;
      ++f->waiters;
    } else if (f == recordsFlights_.end()) {
      recordsFlights_.push_back(RecordsFlight{res, &type, mine.emplace().get_future().share(), 0});
    }
  }
  if (joined.valid()) return joined.get();
  if (!mine) return make();  // may not wait here: made for this reader alone

  // The flight ends however make() ends; a later reader then finds the
  // records kept or makes them anew.
  auto land = [&]() QB_REQUIRES(mu_) {
    auto f = std::find_if(recordsFlights_.begin(), recordsFlights_.end(),
                          [&](const RecordsFlight& f) { return f.answer == res && *f.type == type; });
    if (f != recordsFlights_.end()) recordsFlights_.erase(f);
  };
  std::shared_ptr<const void> made;
  try {
    made = make();
  } catch (...) {
    {
      MutexLock lk(mu_);
      land();
    }
    mine->set_exception(std::current_exception());
    throw;
  }
  std::shared_ptr<const void> kept;
  {
    MutexLock lk(mu_);
    land();
    kept = keepRecordsLocked(key, res, type, std::move(made));
  }
  mine->set_value(kept);
  return kept;
}

std::shared_ptr<const void> readCache::findRecordsLocked(const std::string& key, const SharedResponse& res,
                                                         const std::type_info& type) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.res != res || !it->second.recordsType || *it->second.recordsType != type)
    return nullptr;
  if (now() - it->second.at < it->second.lifetime) {
    if (it->second.records) return it->second.records;
  } else {
    it->second.records = nullptr;  // kept only while the answer is fresh
  }
  // Those a reader of this very answer still holds.
  return it->second.heldRecords.lock();
}

std::shared_ptr<const void> readCache::keepRecordsLocked(const std::string& key, const SharedResponse& res,
                                                         const std::type_info& type, std::shared_ptr<const void> made) {
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.res != res) return made;
  cacheEntry& e = it->second;
  const bool fresh = now() - e.at < e.lifetime;
  if (e.recordsType && *e.recordsType == type) {
    if (fresh && e.records) return e.records;
    if (auto held = e.heldRecords.lock()) {
      if (fresh) e.records = held;
      return held;
    }
  }
  // Kept only while the answer is fresh; shared with its other readers while
  // one holds them, so that no reader of a stale answer makes its own copy.
  e.records = fresh ? made : nullptr;
  e.heldRecords = made;
  e.recordsType = &type;
  return made;
}

void readCache::startRefresh(const std::string& key, Fetch fetch) {
  std::vector<Task> finished;
  try {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, key, fetch = std::move(fetch), done]() mutable {
      refresh(key, fetch);
      fetch = nullptr;  // whatever the fetch holds goes with the task
      done->store(true);
    });
    MutexLock lk(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Task{std::move(t), std::move(done)});
  } catch (const std::system_error&) {
    // No thread to be had: the entry stays stale and the next reader tries again.
    MutexLock lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) it->second.refreshing = false;
  }
  for (auto& f : finished) f.thread.join();
}

void readCache::waitForRefreshes() {
  for (;;) {
    std::vector<Task> running;
    {
      MutexLock lk(tasksMu_);
      if (tasks_.empty()) return;
      running.swap(tasks_);
    }
    for (auto& t : running) t.thread.join();
  }
}

size_t readCache::size() const {
  MutexLock lk(mu_);
  return entries_.size();
}

size_t readCache::bytes() const {
  MutexLock lk(mu_);
  return bytes_;
}

size_t readCache::waiters(const std::string& key) const {
  MutexLock lk(mu_);
  auto f = flights_.find(key);
  return f == flights_.end() ? 0 : f->second.waiters;
}

size_t readCache::recordsWaiters() const {
  MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& f : recordsFlights_) n += f.waiters;
  return n;
}

bool readCache::contains(const std::string& key) const {
  MutexLock lk(mu_);
  return entries_.count(key) != 0;
}

// WakeSignal

void WakeSignal::notify() {
  {
    MutexLock lk(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::take() {
  MutexLock lk(mu_);
  return std::exchange(pending_, false);
}

bool WakeSignal::waitFor(Duration timeout) {
  MutexLock lk(mu_);
  if (!cv_.wait_for(lk.native(), timeout, [this]() QB_REQUIRES(mu_) { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::waitFor(Duration timeout, std::stop_token stop) {
  MutexLock lk(mu_);
  if (!cv_.wait_for(lk.native(), stop, timeout, [this]() QB_REQUIRES(mu_) { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::pending() const {
  MutexLock lk(mu_);
  return pending_;
}

}  // namespace qb
