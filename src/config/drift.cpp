#include "config/drift.hpp"

#include <stdexcept>
#include <atomic>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "config/desired.hpp"
#include "core/http/httputil.hpp"
#include "core/base/log.hpp"
#include "core/options.hpp"
#include "core/vyos/staging.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"

namespace qb {

ReconcileSettings reconcileSettings(const Options& o) {
  ReconcileSettings s;
  s.path = o.reconcileFile;
  s.interval = std::max(o.reconcileInterval, kReconcileFloor);
  s.delay = o.reconcileDelay;
  s.commit = o.reconcileMode == "commit";
  s.confirmMinutes = o.reconcileConfirm;
  s.mode = s.commit ? "commit" : "stage";
  s.full = o.reconcileFull;
  return s;
}

void to_json(ordered_json& j, const DriftState& s) {
  j = ordered_json::object();
  j["managed"] = s.managed;
  if (!s.file.empty()) j["file"] = s.file;
  j["mode"] = s.mode;
  j["drifted"] = s.drifted;
  j["ops"] = s.ops;
  if (!s.checkedAt.empty()) j["checked_at"] = s.checkedAt;
  if (!s.appliedAt.empty()) j["applied_at"] = s.appliedAt;
  if (!s.error.empty()) j["error"] = s.error;
}

Status applyCommit(VyOSClient& client, const std::vector<reconcileOp>& ops, int64_t confirm,
                   const std::function<bool()>& stopped) {
  ordered_json payload = configurePayload(ops);
  RouterReply<vyosResponse> r = confirm <= 0 ? client.Configure(payload) : client.ConfigureConfirm(payload, confirm);
  switch (r.outcome()) {
    case VyOSOutcome::NoAnswer: return Status::failure(r.failureText());
    case VyOSOutcome::Refused: return Status::failure("vyos: " + r.failureText());
    case VyOSOutcome::Succeeded: break;
  }
  if (confirm <= 0) return Status::success();

  // The window protects against a change that stops the router answering:
  // without an answer nothing is confirmed and the router rolls back.
  RouterReply<vyosResponse> check = client.ShowConfigUncached({});
  if (check.outcome() == VyOSOutcome::NoAnswer)
    return Status::failure(fmt::format(
        "committed with a {} minute confirm window, but the router stopped answering; not confirming, so it rolls "
        "back: {}",
        confirm, check.callError() ? check.callError()->message : std::string("no answer")));
  if (stopped && stopped())
    return Status::failure(
        fmt::format("committed, but not confirmed: the agent is stopping (it rolls back in {} minutes)", confirm));

  RouterReply<vyosResponse> c = client.Confirm();
  switch (c.outcome()) {
    case VyOSOutcome::NoAnswer:
      return Status::failure(
          fmt::format("committed, but the confirm did not reach the router (it rolls back in {} minutes): {}", confirm,
                      c.failureText()));
    case VyOSOutcome::Refused:
      return Status::failure(
          fmt::format("committed, but the router refused the confirm (it rolls back in {} minutes): {}", confirm,
                      c.failureText()));
    case VyOSOutcome::Succeeded: break;
  }
  return Status::success();
}

Reconciler::Reconciler(ReconcileSettings settings, ReconcilerDeps deps)
    : settings_(std::move(settings)), deps_(std::move(deps)) {
  state_.file = settings_.path;
  state_.mode = settings_.mode.empty() ? "stage" : settings_.mode;
}

VyOSClient& Reconciler::client() const {
  if (!deps_.client) throw std::logic_error("the reconcile loop was made without a router client");
  return *deps_.client;
}
StagingArea& Reconciler::area() const {
  if (!deps_.area) throw std::logic_error("the reconcile loop was made without a staging area");
  return *deps_.area;
}
PendingConfirm& Reconciler::pending() const { return client().confirmWindow(); }

std::string Reconciler::nowText() const {
  return formatRFC3339UTC(deps_.now ? deps_.now() : std::chrono::system_clock::now());
}

void Reconciler::audit(const std::string& operation, const std::vector<std::string>& lines, bool success,
                       const std::string& error) const {
  if (deps_.store) recordReconcileAudit(*deps_.store, operation, lines, success, error);
}

void recordReconcileAudit(Store& store, const std::string& operation, const std::vector<std::string>& lines,
                          bool success, const std::string& error) {
  AuditEntry e;
  e.actor = "reconcile-loop";
  e.role = "system";
  e.operation = operation;
  e.commands = lines;
  e.success = success;
  e.error = error;
  store.Record(std::move(e));
}

DriftState Reconciler::snapshot() const {
  MutexLock lock(mu_);
  return state_;
}

void Reconciler::set(const std::function<void(DriftState&)>& change) {
  MutexLock lock(mu_);
  change(state_);
}

void Reconciler::halt(std::chrono::steady_clock::time_point graceEnds) {
  MutexLock lock(writeMu_);
  if (!halted_) graceEnds_ = graceEnds;
  halted_ = true;
}

bool Reconciler::pastGrace() const {
  MutexLock lock(writeMu_);
  return halted_ && std::chrono::steady_clock::now() >= graceEnds_;
}

bool Reconciler::recordCommit(const Status& failed) {
  RouterWrites::Write owed;
  {
    MutexLock lock(writeMu_);
    owed = std::move(owed_);
  }
  return owed.finish(failed.ok(), failed.ok() ? std::string() : failed.error());
}

bool Reconciler::settle(std::chrono::steady_clock::time_point until) { return commits_.settle(until) == 0; }

bool Reconciler::halted() const {
  MutexLock lock(writeMu_);
  const StopChannel* stop = stop_.load();
  return halted_ || (stop && stop->closed());
}

bool Reconciler::unlessHalted(const std::function<void()>& write) {
  MutexLock lock(writeMu_);
  const StopChannel* stop = stop_.load();
  if (halted_ || (stop && stop->closed())) return false;
  write();
  return true;
}

void Reconciler::Run(const StopChannel& stop) {
  if (!enabled()) return;
  // The channel outlives the task (the daemon keeps it to the end); it is
  // forgotten again when the task returns.
  stop_ = &stop;
  struct Forget {
    std::atomic<const StopChannel*>& p;
    ~Forget() { p = nullptr; }
  } forget{stop_};
  set([](DriftState& s) { s.managed = true; });
  log::info("reconcile loop watching a desired-state file",
            {{"file", settings_.path}, {"every", settings_.interval}, {"mode", snapshot().mode}});
  Duration wait = settings_.delay;
  // The interval counts from the end of a pass.
  while (deps_.ticks.sleepUntil(deps_.ticks.now() + wait, stop.token())) {
    pass();
    wait = settings_.interval;
  }
}

std::vector<reconcileOp> Reconciler::unacted(const std::vector<reconcileOp>& ops) const {
  std::unordered_set<std::string> staged;
  for (const auto& o : area().Get()) staged.insert(renderOp(o.op, o.path));
  std::vector<reconcileOp> out;
  for (const auto& o : ops)
    if (!staged.contains(renderOp(o.op, o.path))) out.push_back(o);
  return out;
}

Status Reconciler::applyCommit(const std::vector<reconcileOp>& ops) {
  // Only the end of the grace keeps back the confirm of a commit that was
  // sent: without it the router rolls back a change the agent has recorded.
  return qb::applyCommit(client(), ops, settings_.confirmMinutes, [this] { return pastGrace(); });
}

void Reconciler::logWarnings(const std::vector<std::string>& warnings) {
  std::string joined = join(warnings, " | ");
  {
    MutexLock lock(mu_);
    if (joined == warned_) return;
    warned_ = joined;
  }
  for (const auto& w : warnings) log::warn("desired-state file: " + w, {{"file", settings_.path}});
}

void Reconciler::pass() {
  // Every write below goes through unlessHalted: a pass that the stop
  // overtakes before it has sent anything to the router ends without a
  // trace.
  auto record = [this](const std::function<void(DriftState&)>& change) { return unlessHalted([&] { set(change); }); };
  if (!record([](DriftState& s) { s.managed = true; })) return;
  const std::string& file = settings_.path;

  Result<desiredSpec> loaded = loadDesiredFile(file);
  if (!loaded.ok()) {
    std::string now = nowText();
    if (!record([&](DriftState& s) {
          s.checkedAt = now;
          s.error = loaded.error();
        }))
      return;
    log::warn("reconcile loop cannot read its file", {{"file", file}, {"err", loaded.error()}});
    return;
  }
  desiredSpec document = std::move(loaded).value();
  document.Full = deps_.full ? deps_.full() : settings_.full;
  Result<ReconcileResult> planned = plan(document, client());
  if (!planned.ok()) {
    std::string now = nowText();
    if (!record([&](DriftState& s) {
          s.checkedAt = now;
          s.error = planned.error();
        }))
      return;
    log::warn("reconcile loop cannot diff against the router", {{"file", file}, {"err", planned.error()}});
    return;
  }
  std::vector<reconcileOp> ops = std::move(planned->ops);
  std::vector<std::string> warnings = std::move(planned->warnings);
  if (halted()) return;
  logWarnings(warnings);

  std::vector<reconcileOp> u = unacted(ops);
  std::string t = nowText();
  if (ops.empty()) {
    record([&](DriftState& s) {
      s.checkedAt = t;
      s.drifted = false;
      s.ops = 0;
      s.error.clear();
    });
    return;
  }
  // A diff that went through clears an earlier failure; a failed commit
  // below sets its own.
  if (!record([&](DriftState& s) {
        s.checkedAt = t;
        s.drifted = true;
        s.ops = static_cast<int64_t>(ops.size());
        s.error.clear();
      }))
    return;
  if (u.empty()) {
    log::info("reconcile loop: drift already staged, waiting for a commit", {{"ops", ops.size()}});
    return;
  }
  std::vector<std::string> lines = renderOps(u);

  bool commit = settings_.commit;
  // Commits run one at a time, the API's and the loop's: the look at the
  // pending window and the commit happen under the area's commit lock.
  std::unique_lock serial(area().commitLock(), std::defer_lock);
  if (commit) {
    serial.lock();
    bool held = pending().pending(client().now());
    bool say = false;
    {
      MutexLock lock(mu_);
      say = held && !pendingSaid_;
      pendingSaid_ = held;
    }
    if (say)
      log::warn(
          "reconcile loop stages instead of committing: a commit-confirm window the agent opened is still "
          "pending, and committing or confirming now would act on it",
          {{"file", file}});
    if (held) {
      commit = false;
      serial.unlock();
    }
  }

  if (commit) {
    // From here the commit is owed its record: once sent, the router has
    // the change whether or not the agent is stopping.
    // Its record: audit entry, drift state and log line, written once,
    // by this pass when the router answers or by settle() when the
    // shutdown cannot wait for it. The log line comes before the debt is
    // cleared: the daemon may end the process as soon as it is.
    auto record = [this, lines, t](bool success, const std::string& error) {
      audit("reconcile-commit", lines, success, error);
      if (!success) {
        set([&](DriftState& s) { s.error = error; });
        log::error("reconcile loop commit failed", {{"err", error}});
        return;
      }
      set([&](DriftState& s) {
        s.appliedAt = t;
        s.error.clear();
      });
      log::info("reconcile loop committed", {{"ops", lines.size()}});
    };
    std::string unanswered =
        settings_.confirmMinutes > 0
            ? fmt::format(
                  "the agent stopped before the commit was confirmed; unless the confirm reached the router, it "
                  "rolls back in {} minutes",
                  settings_.confirmMinutes)
            : std::string(
                  "the agent stopped before the router answered the commit; whether it was applied is "
                  "unknown");
    if (!unlessHalted([&]() QB_REQUIRES(writeMu_) { owed_ = commits_.begin(record, std::move(unanswered)); })) return;
    // Recorded and logged there, unless settle() has already recorded it
    // as one the shutdown could not wait for.
    (void)recordCommit(applyCommit(u));
    return;
  }
  if (!unlessHalted([&] {
        area().AddIfAbsent(u);
        audit("reconcile-stage", lines, true, "");
        set([](DriftState& s) { s.error.clear(); });
      }))
    return;
  log::info("reconcile loop staged the difference", {{"ops", u.size()}, {"file", file}});
}

void handleDrift(const Reconciler& loop, http::ResponseWriter& w, http::Request&) {
  if (loop.enabled()) {
    writeJSON(w, loop.snapshot());
    return;
  }
  DriftState off;
  off.mode = "off";
  writeJSON(w, off);
}

}  // namespace qb
