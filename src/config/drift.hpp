// The reconcile loop and its drift state: with --reconcile-file a background
// task loads the desired-state file after a start delay and then at a fixed
// interval (counted from the end of a pass), diffs it against the router and
// either stages the operations not staged yet (mode "stage") or commits them
// with a commit-confirm window that it confirms itself (mode "commit").
//
// The daemon builds one Reconciler whether a file is given or not, and hands
// it to the route table. Its lock guards the DriftState and
// the last logged warning set; snapshot() copies the state under it, so
// GET /api/drift and /metrics read consistent copies from any thread. A pass
// calls the router without holding the lock. Run() is the task body.
//
// The shutdown: the daemon closes the stop channel and halts the loop with
// the end of its grace period. A pass that has sent nothing to the router
// yet writes nothing from then on (no staging, no commit, no audit entry, no
// drift state) and ends with the process. A commit already on its way is
// the router's change whatever the agent does next, so it is never left
// untraced: the pass still sends its confirm while the grace lasts, records
// the outcome (audit entry, drift state, log line) and only then gives way.
// The daemon waits for that record with settle(), until the end of the grace
// at most, so the shutdown stays bounded; a commit still unanswered then is
// recorded by settle() as of unknown outcome, and the pass's late answer
// records nothing more.
//
// While a commit-confirm window that the agent opened on the router is
// pending (the client's record, core/vyos/pending_confirm.hpp: POST
// /api/commit's, or one of the loop's own that it could not confirm),
// commit mode neither commits nor confirms: the router's window is global,
// and a confirm of ours would make the operator's change permanent. The pass
// stages instead and says why once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/errors.hpp"
#include "config/reconcile.hpp"
#include "core/base/stop.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/base/ticker.hpp"
#include "core/options.hpp"
#include "core/vyos/pending_confirm.hpp"
#include "core/vyos/router_writes.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"

namespace qb {

// The shortest interval between two passes of the reconcile loop.
inline constexpr Duration kReconcileFloor = std::chrono::seconds(10);

// How the reconcile loop runs, as the options ask for it.
struct ReconcileSettings {
  std::string path;            // --reconcile-file; the loop runs only when set
  Duration interval{};         // --reconcile-interval, at least kReconcileFloor
  Duration delay{};            // --reconcile-delay
  bool commit = false;         // mode "commit"
  int64_t confirmMinutes = 0;  // --reconcile-confirm
  std::string mode;            // "commit", else "stage" (also for an empty option)
  bool full = false;           // --reconcile-full: undeclared subtrees are deleted
};
ReconcileSettings reconcileSettings(const Options& o);

class StagingArea;
class Store;
class VyOSClient;

// What GET /api/drift shows. file, checked_at, applied_at and error are left
// out when empty.
struct DriftState {
  bool managed = false;   // "managed": the loop is running
  std::string file;       // "file": the desired-state file
  std::string mode;       // "mode": "stage" or "commit" ("off" for a disabled loop's answer)
  bool drifted = false;   // "drifted": the last successful diff found operations
  int64_t ops = 0;        // "ops": operations of that diff (0 after a clean one)
  std::string checkedAt;  // "checked_at": time of the last pass, UTC RFC 3339
  std::string appliedAt;  // "applied_at": time of the loop's last successful commit
  std::string error;      // "error": the last failure; empty after a good pass
  bool operator==(const DriftState&) const = default;
};
void to_json(ordered_json& j, const DriftState& s);

// What a pass works with, handed over when the loop is built. The router
// client and the staging area are required for a pass; without a store the
// loop writes no audit entries.
struct ReconcilerDeps {
  VyOSClient* client = nullptr;
  StagingArea* area = nullptr;
  Store* store = nullptr;
  std::function<bool()> full;  // read at every pass instead of the settings' full (tests)
  std::function<std::chrono::system_clock::time_point()> now;  // the pass time; system clock when empty
  TaskClock ticks;                                             // what Run waits out its delay and interval on (tests)
};

class Reconciler {
 public:
  Reconciler(ReconcileSettings settings, ReconcilerDeps deps = {});

  // True when a desired-state file is set.
  bool enabled() const { return !settings_.path.empty(); }
  const ReconcileSettings& settings() const { return settings_; }

  // The task body: returns at once when disabled, else passes until stop.
  // Once stop is closed, the pass in progress begins no write; a commit it
  // had sent already is still confirmed and recorded (see halt).
  void Run(const StopChannel& stop);
  // Ends all writing that has not begun: when halt returns, a write that had
  // begun is complete and no pass begins another one. A commit already sent
  // to the router still has its outcome recorded, and its confirm is sent
  // while the clock is before graceEnds (by default the grace is over). For
  // the shutdown.
  void halt(std::chrono::steady_clock::time_point graceEnds = std::chrono::steady_clock::now());
  bool halted() const;
  // After halt: waits until a commit in flight has its outcome recorded, at
  // most until the given time. A commit still unanswered then is recorded
  // here as of unknown outcome (audit entry, drift state, log line), and the
  // pass records nothing more of it. True when nothing was left unanswered.
  bool settle(std::chrono::steady_clock::time_point until);
  // One pass.
  void pass();
  // The operations whose command line is not staged yet, in order.
  std::vector<reconcileOp> unacted(const std::vector<reconcileOp>& ops) const;
  // Commits the operations with the loop's confirm minutes.
  Status applyCommit(const std::vector<reconcileOp>& ops);
  // Logs the warnings unless the same set was the last one logged.
  void logWarnings(const std::vector<std::string>& warnings);

  DriftState snapshot() const;
  void set(const std::function<void(DriftState&)>& change);

 private:
  VyOSClient& client() const;
  StagingArea& area() const;
  PendingConfirm& pending() const;
  std::string nowText() const;
  void audit(const std::string& operation, const std::vector<std::string>& lines, bool success,
             const std::string& error) const;
  // Runs the write unless the loop is halted (or its stop channel closed);
  // false when it did not run.
  bool unlessHalted(const std::function<void()>& write);
  // True once the loop is halted and its grace has ended.
  bool pastGrace() const;
  // Records the outcome of the commit in flight, unless settle() has done it
  // already; true when this call recorded it.
  bool recordCommit(const Status& failed);

  ReconcileSettings settings_;
  ReconcilerDeps deps_;
  mutable Mutex mu_;
  DriftState state_ QB_GUARDED_BY(mu_);
  std::string warned_ QB_GUARDED_BY(mu_);
  bool pendingSaid_ QB_GUARDED_BY(mu_) = false;  // the pending-window line was logged
  // Held across the halted test and the write it allows; taken before mu_.
  mutable Mutex writeMu_;
  bool halted_ QB_GUARDED_BY(writeMu_) = false;
  std::chrono::steady_clock::time_point graceEnds_ QB_GUARDED_BY(writeMu_);  // set by halt
  // The commit sent to the router whose outcome is not recorded yet, in
  // the loop's own registry of writes in flight, which settle() reads.
  RouterWrites commits_;
  RouterWrites::Write owed_ QB_GUARDED_BY(writeMu_);
  std::atomic<const StopChannel*> stop_{nullptr};  // the channel of Run, while it runs
};

// Commits the operations on the router: with confirm minutes > 0 a
// commit-confirm, a fresh read to see that the router still answers, then
// the confirm; else a plain commit. The error says what the router was left
// with. When stopped (optional) turns true before the confirm, none is sent
// ("not confirmed: the agent is stopping"): the router rolls the change back
// when its window ends.
Status applyCommit(VyOSClient& client, const std::vector<reconcileOp>& ops, int64_t confirm,
                   const std::function<bool()>& stopped = {});

// Appends an audit entry written without a request, as the loop and the
// apply command write them: actor "reconcile-loop", role "system", no client
// address and no path.
void recordReconcileAudit(Store& store, const std::string& operation, const std::vector<std::string>& lines,
                          bool success, const std::string& error);

// GET /api/drift (viewer): the snapshot, or the answer of a disabled loop.
void handleDrift(const Reconciler& loop, http::ResponseWriter& w, http::Request& r);

}  // namespace qb
