#include "core/vyos/router_writes.hpp"

#include <algorithm>
#include <utility>

namespace qb {

// The state of one write, shared by its handle and the registry. The
// entry's lock is held while its record runs, so that the handle and the
// shutdown never both record it and neither returns before it is written.
struct RouterWrites::Entry {
  Mutex mu;
  bool recorded QB_GUARDED_BY(mu) = false;
  Record record;
  std::string unanswered;

  // Runs the record unless it ran already; true when this call ran it.
  bool recordOnce(bool success, const std::string& error) {
    MutexLock lock(mu);
    if (recorded) return false;
    recorded = true;
    if (record) record(success, error);
    return true;
  }
};

RouterWrites::Write& RouterWrites::Write::operator=(Write&& o) noexcept {
  if (this != &o) {
    withdraw();
    owner_ = std::exchange(o.owner_, nullptr);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

RouterWrites::Write::~Write() { withdraw(); }

void RouterWrites::Write::withdraw() {
  if (entry_) {
    // A record the shutdown is running is waited for; none runs after.
    MutexLock lock(entry_->mu);
    entry_->recorded = true;
  }
  if (owner_ && entry_) owner_->remove(entry_);
  owner_ = nullptr;
  entry_.reset();
}

bool RouterWrites::Write::finish(bool success, const std::string& error) {
  if (!entry_) return false;
  bool mine = entry_->recordOnce(success, error);
  withdraw();
  return mine;
}

RouterWrites::Write RouterWrites::begin(Record record, std::string unanswered) {
  auto e = std::make_shared<Entry>();
  e->record = std::move(record);
  e->unanswered = std::move(unanswered);
  bool late = false;
  {
    MutexLock lock(mu_);
    late = settled_;
    if (!late) open_.push_back(e);
  }
  Write w;
  w.entry_ = std::move(e);
  // Begun after the stop has settled (a handler that outlived the grace
  // goes on to write): the process ends before any answer can count, so the
  // entry says so now.
  if (late) {
    (void)w.entry_->recordOnce(false, w.entry_->unanswered);
    return w;
  }
  w.owner_ = this;
  return w;
}

RouterWrites::Write RouterWrites::begin(RouterWrites* writes, Record record) {
  if (writes) return writes->begin(std::move(record));
  Write w;
  w.entry_ = std::make_shared<Entry>();
  w.entry_->record = std::move(record);
  return w;
}

void RouterWrites::remove(const std::shared_ptr<Entry>& e) {
  bool empty = false;
  {
    MutexLock lock(mu_);
    std::erase(open_, e);
    empty = open_.empty();
  }
  if (empty) drained_.notify_all();
}

size_t RouterWrites::settle(std::chrono::steady_clock::time_point until) {
  std::vector<std::shared_ptr<Entry>> left;
  {
    MutexLock lock(mu_);
    drained_.wait_until(lock.native(), until, [this]() QB_REQUIRES(mu_) { return open_.empty(); });
    left = open_;
    settled_ = true;
  }
  size_t n = 0;
  for (const auto& e : left)
    if (e->recordOnce(false, e->unanswered)) ++n;
  return n;
}

size_t RouterWrites::inFlight() const {
  MutexLock lock(mu_);
  return open_.size();
}

}  // namespace qb
