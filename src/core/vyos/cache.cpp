#include "core/vyos/cache.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/base/text.hpp"

namespace qb {

namespace {

constexpr char kUnitSeparator = '\x1f';

bool isOpModeKey(std::string_view key) {
  return hasPrefix(key, kKindShow) &&
         (key.size() == kKindShow.size() || key[kKindShow.size()] == kUnitSeparator);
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

readCache::readCache(Now now) : now_(std::move(now)) {}

readCache::~readCache() { waitForRefreshes(); }

readCache::Clock::time_point readCache::now() const { return now_ ? now_() : Clock::now(); }

VyOSResult readCache::get(const std::string& key, Duration lifetime, Fetch fetch) {
  uint64_t gen;
  {
    std::unique_lock lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      cacheEntry& e = it->second;
      e.lifetime = lifetime;
      if (now() - e.at < lifetime || e.refreshing) return VyOSResult::answer(e.res);
      e.refreshing = true;
      VyOSResult stale = VyOSResult::answer(e.res);
      lk.unlock();
      startRefresh(key, std::move(fetch));
      return stale;
    }
    gen = gen_;
  }

  VyOSResult r = fetch();
  if (!r.ok()) return r;
  std::lock_guard lk(mu_);
  if (gen_ == gen) storeLocked(key, *r.res, lifetime);
  return r;
}

void readCache::put(const std::string& key, vyosResponse res) {
  std::lock_guard lk(mu_);
  storeLocked(key, std::move(res), Duration(0));
}

bool readCache::putIfCurrent(const std::string& key, vyosResponse res, uint64_t gen) {
  std::lock_guard lk(mu_);
  if (gen_ != gen) return false;
  storeLocked(key, std::move(res), Duration(0));
  return true;
}

void readCache::storeLocked(const std::string& key, vyosResponse res, Duration lifetime) {
  auto t = now();
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // A refresh that may be running keeps its flag, so that the key never
    // has two at once.
    it->second.res = std::move(res);
    it->second.at = t;
    if (lifetime > Duration(0)) it->second.lifetime = lifetime;
    return;
  }
  // Op-mode keys can carry request input (a looked-up host name); entries of
  // that kind past their lifetime go as new keys arrive, so that the cache
  // cannot grow without bound. A dropped entry only costs its next reader
  // one fetch.
  for (auto e = entries_.begin(); e != entries_.end();) {
    const cacheEntry& c = e->second;
    if (!c.refreshing && c.lifetime > Duration(0) && t - c.at >= c.lifetime && isOpModeKey(e->first)) {
      e = entries_.erase(e);
    } else {
      ++e;
    }
  }
  entries_.emplace(key, cacheEntry{std::move(res), t, lifetime, false});
}

void readCache::invalidate(std::string_view prefix) {
  std::lock_guard lk(mu_);
  ++gen_;
  for (auto e = entries_.begin(); e != entries_.end();) {
    if (hasPrefix(e->first, prefix)) e = entries_.erase(e);
    else ++e;
  }
}

void readCache::limitKeys(std::string_view prefix, size_t max) {
  std::lock_guard lk(mu_);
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
  for (const auto& key : doomed) entries_.erase(key);
}

uint64_t readCache::generation() const {
  std::lock_guard lk(mu_);
  return gen_;
}

void readCache::refresh(const std::string& key, const Fetch& fetch) {
  uint64_t gen = generation();
  VyOSResult r = fetch();
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;  // invalidated meanwhile
  it->second.refreshing = false;
  if (r.ok() && gen_ == gen) {
    it->second.res = std::move(*r.res);
    it->second.at = now();
  }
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
    std::lock_guard lk(tasksMu_);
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
    std::lock_guard lk(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) it->second.refreshing = false;
  }
  for (auto& f : finished) f.thread.join();
}

void readCache::waitForRefreshes() {
  for (;;) {
    std::vector<Task> running;
    {
      std::lock_guard lk(tasksMu_);
      if (tasks_.empty()) return;
      running.swap(tasks_);
    }
    for (auto& t : running) t.thread.join();
  }
}

size_t readCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool readCache::contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  return entries_.count(key) != 0;
}

// WakeSignal

void WakeSignal::notify() {
  {
    std::lock_guard lk(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool WakeSignal::take() {
  std::lock_guard lk(mu_);
  return std::exchange(pending_, false);
}

bool WakeSignal::waitFor(Duration timeout) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, timeout, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::waitFor(Duration timeout, std::stop_token stop) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, stop, timeout, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

WakeSignal& configChanged() {
  static WakeSignal signal;
  return signal;
}

}  // namespace qb
