// The connection registry of Core (server_core.hpp): registering and
// unregistering connections, their states as shutdown reads them, room made
// at the cap by closing the oldest idle ones, and the share of one address;
// and the cap of conn_registry.hpp.
#include "core/http/conn_registry.hpp"

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/log.hpp"

namespace qb::http {

namespace detail {

namespace {

// Earlier evictions still closing hold descriptors past the cap; this many
// at most, within the reserve that connectionCap keeps.
constexpr size_t kClosingRoom = 64;
// The most idle connections closed for one new one: a few at once, so that
// a burst at the cap does not look for them on every accept.
constexpr size_t kEvictBatch = 32;

// Coarse (a few ms) and cheap: read on every HTTP/1 request's end.
int64_t coarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

Core::Entry Core::makeRoom(const std::string& addr, size_t cap, std::vector<std::shared_ptr<ConnBase>>& closing) {
  MutexLock lk(mu);
  if (auto it = perAddress.find(addr); it != perAddress.end() && it->second >= share) return Entry::OverShare;
  if (conns.size() >= cap + kClosingRoom) return Entry::Full;
  if (conns.size() - closingConns < cap) return Entry::Free;
  // The idle ones, oldest first (the id orders those of one clock tick).
  std::vector<std::pair<int64_t, uint64_t>> idle;
  for (const auto& [id, w] : conns)
    if (auto c = w.lock(); c && c->state.load() == ConnState::Idle)
      idle.emplace_back(c->idleSince.load(std::memory_order_relaxed), id);
  const size_t want = std::min(
      {std::clamp<size_t>(idle.size() / 8, 1, kEvictBatch), idle.size(), cap + kClosingRoom - conns.size()});
  std::partial_sort(idle.begin(), idle.begin() + static_cast<ptrdiff_t>(want), idle.end());
  for (size_t i = 0; i < want; ++i) {
    auto c = conns.at(idle[i].second).lock();
    ConnState expected = ConnState::Idle;
    // One that has taken a request since is left alone; one picked here
    // refuses its next request (setState).
    if (!c || !c->state.compare_exchange_strong(expected, ConnState::Closing)) continue;
    c->core->mu.assertHeld();  // c->core is this
    c->evicted = true;
    ++closingConns;
    closing.push_back(std::move(c));
  }
  return closing.empty() ? Entry::Full : Entry::MadeRoom;
}

bool Core::registerConn(const std::shared_ptr<ConnBase>& c) {
  MutexLock lk(mu);
  if (shutting) return false;
  c->id = ++nextId;
  conns.emplace(c->id, c);
  ++perAddress[c->addr];
  return true;
}

void Core::unregisterConn(ConnBase& c) {
  bool idle;
  {
    MutexLock lk(mu);
    if (c.state.exchange(ConnState::Hijacked) == ConnState::Active) cv.notify_all();  // counted out
    if (conns.erase(c.id) != 0) {
      if (auto it = perAddress.find(c.addr); it != perAddress.end() && --it->second == 0) perAddress.erase(it);
      c.core->mu.assertHeld();  // c.core is this
      if (c.evicted) --closingConns;
    }
    idle = conns.empty();
  }
  if (idle && onIdle) onIdle();
}

void Core::leftActive() {
  // Shutdown sets shutting before it looks at the states, so a change that
  // does not see it was seen by the wait's check.
  if (shutting.load()) {
    MutexLock lk(mu);
    cv.notify_all();
  }
}

bool Core::setState(ConnBase& c, ConnState s) {
  if (s == ConnState::Idle) c.idleSince.store(coarseNow(), std::memory_order_relaxed);
  ConnState old;
  if (s == ConnState::Active) {
    // Against makeRoom: either it took the connection while Idle, or it
    // sees it Active and leaves it alone.
    old = c.state.load();
    do {
      if (old == ConnState::Closing) return false;
    } while (!c.state.compare_exchange_weak(old, s));
  } else {
    old = c.state.exchange(s);
  }
  if (s == ConnState::Active) {
    // Shutdown either saw the connection Active (and waits for it) or is
    // seen here: it was idle when shutdown closed idle connections.
    if (old != ConnState::Active && shutting.load()) {
      c.state.store(ConnState::Idle);
      leftActive();
      return false;
    }
    return true;
  }
  if (old == ConnState::Active) leftActive();
  if ((s == ConnState::Idle || s == ConnState::New) && shutting.load()) return false;
  return true;
}

bool Core::anyActiveLocked() const {
  for (const auto& [id, w] : conns)
    if (auto c = w.lock(); c && c->state.load() == ConnState::Active) return true;
  return false;
}

std::vector<std::shared_ptr<ConnBase>> Core::connections(bool closingOnly) {
  std::vector<std::shared_ptr<ConnBase>> out;
  MutexLock lk(mu);
  for (auto& [id, w] : conns) {
    auto c = w.lock();
    if (!c) continue;
    if (closingOnly && c->state == ConnState::Active) continue;
    out.push_back(std::move(c));
  }
  return out;
}

size_t connectionCap(size_t configured) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::max<size_t>(configured, 1);
  const size_t fds = rl.rlim_cur;
  const size_t reserve = std::max<size_t>(64, fds / 8);
  const size_t room = fds > reserve + 16 ? fds - reserve : 16;
  return std::max<size_t>(1, std::min(configured, room));
}

size_t RefusalWarning::due() {
  ++refused_;
  auto now = Clock::now();
  if (warned_ != Clock::time_point{} && now - warned_ < std::chrono::minutes(1)) return 0;
  warned_ = now;
  return std::exchange(refused_, 0);
}

bool ConnectionCap::admit(Core& core, const std::string& addr) {
  std::vector<std::shared_ptr<ConnBase>> idle;
  auto entry = core.makeRoom(addr, cap_, idle);
  // On their own threads; one that takes a request first refuses it.
  for (auto& c : idle) c->forceClose();
  switch (entry) {
    case Core::Entry::Free: return true;
    case Core::Entry::MadeRoom:
      closed_ += idle.size();
      if (making_.due()) {
        log::warn("http: open connection limit reached; closing idle connections to make room",
                  {{"limit", static_cast<int64_t>(cap_)}, {"closed", static_cast<int64_t>(closed_)}});
        closed_ = 0;
      }
      return true;
    case Core::Entry::Full:
      if (size_t n = full_.due())
        log::warn("http: open connection limit reached; refusing new connections",
                  {{"limit", static_cast<int64_t>(cap_)}, {"refused", static_cast<int64_t>(n)}});
      return false;
    case Core::Entry::OverShare:
      if (size_t n = share_.due())
        log::warn("http: connections from one address over its share; refusing them",
                  {{"addr", addr}, {"share", static_cast<int64_t>(core.share)}, {"refused", static_cast<int64_t>(n)}});
      return false;
  }
  return false;
}

}  // namespace detail

size_t connectionShare(size_t cap, size_t configured, bool trustedProxy) {
  if (trustedProxy) return SIZE_MAX;
  if (configured != 0) return configured;
  return std::min<size_t>(256, std::max(cap / 8, std::min<size_t>(cap, 8)));
}

}  // namespace qb::http
