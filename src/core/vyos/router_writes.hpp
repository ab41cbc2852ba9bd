// The router writes in flight: every change sent to the router is owed one
// audit entry, whether or not the agent is still running when the router
// answers. A caller registers its write before sending it (begin) and
// records the outcome through the handle it gets (finish); the shutdown,
// at the end of its grace, records each write still unanswered as of
// unknown outcome (settle). Exactly one of the two writes the entry: the
// handle's when the answer came in time, the shutdown's otherwise; a late
// answer records nothing more.
//
// The daemon makes one registry for the route table's writes and hands it
// down; the reconcile loop keeps one for its own commits. Thread-safe. A
// record runs on the thread that finishes (or settles) the write, outside
// the registry's lock, and never twice; it must not call back into the
// registry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/thread_annotations.hpp"

namespace qb {

// The error of the entry that the shutdown records for a write the router
// had not answered.
inline constexpr std::string_view kStoppedBeforeAnswer =
    "the agent stopped before the router answered; the change may have been applied";

class RouterWrites {
 public:
  // Writes the one entry of a write: its success, and the failure text.
  using Record = std::function<void(bool success, const std::string& error)>;

 private:
  struct Entry;

 public:
  // One registered write. Move-only; dropping a handle that was never
  // finished withdraws the write without an entry (for a caller that ends
  // by an exception). A default handle, or one begun with no registry,
  // records straight away when finished.
  class Write {
   public:
    Write() = default;
    Write(Write&&) noexcept = default;
    Write& operator=(Write&& o) noexcept;
    ~Write();

    // Records the outcome unless the shutdown has recorded the write
    // already; true when this call recorded it. Later calls do nothing.
    // Once the handle is finished or dropped, its record is never run
    // again, so a record may refer to what the caller holds meanwhile.
    bool finish(bool success, const std::string& error);

   private:
    friend class RouterWrites;
    void withdraw();
    RouterWrites* owner_ = nullptr;
    std::shared_ptr<Entry> entry_;
  };

  RouterWrites() = default;
  RouterWrites(const RouterWrites&) = delete;
  RouterWrites& operator=(const RouterWrites&) = delete;

  // Registers a write about to be sent. unanswered is the error the
  // shutdown records when the router has not answered by then.
  Write begin(Record record, std::string unanswered = std::string(kStoppedBeforeAnswer));
  // The same for a caller that may have no registry (tests): without one
  // the handle records when finished and the shutdown knows nothing of it.
  static Write begin(RouterWrites* writes, Record record);

  // Waits until no write is in flight, at most until the given time, then
  // records every write still unanswered (success false, its unanswered
  // text). Returns how many it recorded. A write finishing meanwhile is
  // waited for, so that each has its entry when this returns. A write begun
  // after this call is recorded so at once, when it begins: the process
  // ends before its answer could count.
  size_t settle(std::chrono::steady_clock::time_point until);

  // The writes registered and not finished yet.
  size_t inFlight() const;

 private:
  void remove(const std::shared_ptr<Entry>& e);

  mutable Mutex mu_;
  std::vector<std::shared_ptr<Entry>> open_ QB_GUARDED_BY(mu_);
  bool settled_ QB_GUARDED_BY(mu_) = false;  // settle() has run: the process is ending
  std::condition_variable drained_;          // open_ became empty (with mu_)
};

}  // namespace qb
