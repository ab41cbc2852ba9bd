// The reconcile loop against the router double: passes in stage and commit
// mode, the drift state they leave, the audit entries, the pending-window
// rule, the warnings logged once, and the loop's task ending on stop.
#include "config/drift.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_process.hpp"
#include "core/file_support.hpp"
#include "core/http/frame_support.hpp"
#include "identity/login_support.hpp"
#include "core/vyos/pending_confirm.hpp"
#include "core/vyos/staging.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/router.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

class DriftLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::RouterDoubleOptions o;
    o.fixtureDir = "";
    router_ = qbtest::startRouterDouble(o);
    router_->setConfig(json::parse(R"({"system":{"host-name":"old"},"interfaces":{"ethernet":{"eth0":{}}}})"));
    client_ = qbtest::clientOf(*router_);
    store_ = OpenStore(dir_.path());
    file_ = dir_.file("agent.yaml");
  }
  void TearDown() override { router_->stop(); }

  std::unique_ptr<Reconciler> loop(bool commit, int64_t confirm = 2) {
    ReconcileSettings s;
    s.path = file_;
    s.interval = 20ms;
    s.delay = 0ms;
    s.commit = commit;
    s.confirmMinutes = confirm;
    s.mode = commit ? "commit" : "stage";
    ReconcilerDeps d;
    d.client = client_.get();
    d.area = &area_;
    d.store = store_.get();
    d.full = [this] { return full_.load(); };
    d.now = [this] { return now_; };
    d.ticks = ticks_.taskClock();
    return std::make_unique<Reconciler>(s, d);
  }

  std::vector<AuditEntry> audit() const {
    auto newestFirst = store_->RecentAudit(0);
    return {newestFirst.rbegin(), newestFirst.rend()};
  }
  size_t configureCalls() const {
    size_t n = 0;
    for (const auto& q : router_->requests()) n += q.path == "/configure";
    return n;
  }

  // Three operations against the router's configuration.
  static constexpr const char* kThreeOps =
      "system:\n  host-name: edge\n  domain-name: example.net\ninterfaces:\n  ethernet:\n    eth0:\n"
      "      mtu: 1500\n";

  qbtest::ScratchDir dir_;
  std::unique_ptr<qbtest::RouterDouble> router_;
  std::shared_ptr<VyOSClient> client_;
  std::shared_ptr<Store> store_;
  StagingArea area_;
  std::string file_;
  std::atomic<bool> full_ = false;
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h;
  qbtest::ManualClock ticks_;  // what the loop's task waits on between passes
  testing::LogCapture logs_;
};

TEST_F(DriftLoop, DisabledLoopAnswersOff) {
  Reconciler off(ReconcileSettings{});
  EXPECT_FALSE(off.enabled());
  http::RecordingWriter w;
  http::Request r;
  handleDrift(off, w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"managed\":false,\"mode\":\"off\",\"drifted\":false,\"ops\":0}\n");
  StopChannel stop;
  off.Run(stop);  // returns at once
  EXPECT_FALSE(off.snapshot().managed);
}

TEST_F(DriftLoop, StageModeStagesWhatIsNotStagedAndDriftClearsAfterCommit) {
  qbtest::spit(file_, kThreeOps);
  area_.Add({{"set", {"system", "host-name", "edge"}}});
  auto l = loop(false);
  DriftState start = l->snapshot();
  EXPECT_EQ(start, (DriftState{false, file_, "stage", false, 0, "", "", ""}));

  l->pass();
  DriftState s = l->snapshot();
  EXPECT_EQ(s, (DriftState{true, file_, "stage", true, 3, "2026-03-04T05:00:00Z", "", ""}));
  EXPECT_EQ(area_.RenderCLI(),
            (std::vector<std::string>{"set system host-name edge", "set interfaces ethernet eth0 mtu 1500",
                                      "set system domain-name example.net"}));
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "reconcile-stage");
  EXPECT_EQ(entries[0].actor, "reconcile-loop");
  EXPECT_EQ(entries[0].role, "system");
  EXPECT_EQ(entries[0].remoteIP, "");
  EXPECT_EQ(entries[0].commands,
            (std::vector<std::string>{"set interfaces ethernet eth0 mtu 1500", "set system domain-name example.net"}));
  EXPECT_EQ(logs_.withMessage("reconcile loop staged the difference").size(), 1u);

  // The same difference, all staged: only the check time moves.
  now_ += 1min;
  l->pass();
  EXPECT_EQ(l->snapshot(), (DriftState{true, file_, "stage", true, 3, "2026-03-04T05:01:00Z", "", ""}));
  EXPECT_EQ(audit().size(), 1u);
  EXPECT_EQ(area_.Count(), 3u);
  EXPECT_EQ(logs_.withMessage("reconcile loop: drift already staged, waiting for a commit").size(), 1u);
  EXPECT_EQ(configureCalls(), 0u) << "stage mode never writes to the router";

  // Committed by hand: no drift any more.
  ASSERT_TRUE(client_->Configure(ordered_json(configurePayload(area_.Get()))).outcome() != VyOSOutcome::NoAnswer);
  now_ += 1min;
  l->pass();
  EXPECT_EQ(l->snapshot(), (DriftState{true, file_, "stage", false, 0, "2026-03-04T05:02:00Z", "", ""}));
}

// A failing pass sets "error" and keeps the rest; the next good pass clears
// it, also when everything it found is staged already.
TEST_F(DriftLoop, GoodPassClearsTheErrorOfAFailedOne) {
  qbtest::spit(file_, kThreeOps);
  auto l = loop(false);
  l->pass();
  ASSERT_EQ(l->snapshot().ops, 3);

  qbtest::spit(file_, "system:\n  host-name: ''\n");
  now_ += 1min;
  l->pass();
  DriftState s = l->snapshot();
  EXPECT_TRUE(s.drifted);
  EXPECT_EQ(s.ops, 3);
  EXPECT_EQ(s.checkedAt, "2026-03-04T05:01:00Z");
  EXPECT_EQ(s.error, file_ + ": system.host-name: " + std::string(kBlankValueText));
  EXPECT_EQ(logs_.withMessage("reconcile loop cannot read its file").size(), 1u);

  router_->addFault(qbtest::Fault::http500("/retrieve", 1));
  qbtest::spit(file_, kThreeOps);
  l->pass();
  EXPECT_TRUE(l->snapshot().error.starts_with("vyos config fetch failed: ")) << l->snapshot().error;
  EXPECT_EQ(logs_.withMessage("reconcile loop cannot diff against the router").size(), 1u);

  l->pass();  // all three are staged from the first pass
  EXPECT_EQ(l->snapshot().error, "");
  EXPECT_EQ(audit().size(), 1u);
}

TEST_F(DriftLoop, CommitModeCommitsConfirmsAndAudits) {
  qbtest::spit(file_, kThreeOps);
  auto l = loop(true);
  l->pass();
  DriftState s = l->snapshot();
  EXPECT_EQ(s, (DriftState{true, file_, "commit", true, 3, "2026-03-04T05:00:00Z", "2026-03-04T05:00:00Z", ""}));
  EXPECT_FALSE(router_->pendingConfirm()) << "the loop confirms its own window";
  std::vector<qbtest::RecordedRequest> sent;
  for (const auto& q : router_->requests())
    if (q.path == "/configure") sent.push_back(q);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload["confirm_time"], 2);
  EXPECT_EQ(sent[1].data["op"], "confirm");
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "reconcile-commit");
  EXPECT_TRUE(entries[0].success);
  EXPECT_EQ(entries[0].commands.size(), 3u);
  EXPECT_EQ(area_.Count(), 0u);

  now_ += 1min;
  l->pass();
  EXPECT_EQ(l->snapshot(),
            (DriftState{true, file_, "commit", false, 0, "2026-03-04T05:01:00Z", "2026-03-04T05:00:00Z", ""}));
}

// The loop's commit waits for a commit of the API in flight (the one commit
// lock of their staging area), so the two never interleave their operations.
TEST_F(DriftLoop, CommitWaitsForTheCommitLock) {
  qbtest::spit(file_, "system:\n  host-name: edge\n");
  auto l = loop(true, 0);
  std::unique_lock held(area_.commitLock());
  std::thread pass([&] { l->pass(); });
  std::this_thread::sleep_for(200ms);  // real time: a pass that ignored the lock would commit meanwhile
  EXPECT_EQ(configureCalls(), 0u) << "no commit while another holds the lock";
  held.unlock();
  pass.join();
  EXPECT_EQ(configureCalls(), 1u);
}

TEST_F(DriftLoop, CommitWithoutWindowSendsNoConfirm) {
  qbtest::spit(file_, "system:\n  host-name: edge\n");
  auto l = loop(true, 0);
  l->pass();
  EXPECT_EQ(configureCalls(), 1u);
  EXPECT_EQ(router_->requests().back().path, "/configure");
  EXPECT_NE(router_->requests().back().payload.dump().find("host-name"), std::string::npos);
  EXPECT_EQ(l->snapshot().error, "");
}

TEST_F(DriftLoop, RefusedConfirmIsReportedAndAudited) {
  qbtest::spit(file_, "system:\n  host-name: edge\n");
  router_->addFault(qbtest::Fault::refuse("confirm is not possible", "/configure").when([](const json& p) {
    return p.contains("op") && p["op"] == "confirm";
  }));
  auto l = loop(true);
  l->pass();
  std::string want =
      "committed, but the router refused the confirm (it rolls back in 2 minutes): confirm is not possible";
  EXPECT_EQ(l->snapshot().error, want);
  EXPECT_EQ(l->snapshot().appliedAt, "");
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_FALSE(entries[0].success);
  EXPECT_EQ(entries[0].error, want);
  EXPECT_EQ(logs_.withMessage("reconcile loop commit failed").size(), 1u);
}

// While an operator's commit-confirm window is open the loop stages instead
// of committing (a confirm of its own would make the operator's change
// permanent), and says why once.
TEST_F(DriftLoop, PendingWindowTurnsCommitIntoStaging) {
  qbtest::spit(file_, kThreeOps);
  client_->confirmWindow().opened(5, client_->now());
  auto l = loop(true);
  l->pass();
  EXPECT_EQ(configureCalls(), 0u);
  EXPECT_EQ(area_.Count(), 3u);
  area_.Clear();
  l->pass();
  EXPECT_EQ(area_.Count(), 3u);
  const std::string said =
      "reconcile loop stages instead of committing: a commit-confirm window the agent opened is still "
      "pending, and committing or confirming now would act on it";
  EXPECT_EQ(logs_.withMessage(said).size(), 1u);
  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].operation, "reconcile-stage");

  client_->confirmWindow().confirmed();
  area_.Clear();
  l->pass();
  EXPECT_EQ(configureCalls(), 2u) << "commit and confirm once the window is gone";
  EXPECT_EQ(l->snapshot().appliedAt, "2026-03-04T05:00:00Z");

  // A window runs out by itself too.
  PendingConfirm p;
  auto t0 = PendingConfirm::Clock::now();
  p.opened(1, t0);
  EXPECT_TRUE(p.pending(t0 + 59s));
  EXPECT_FALSE(p.pending(t0 + 60s));
  // Its end is a roll-back on the router: reported once, and once more a
  // minute later.
  EXPECT_FALSE(p.rolledBack(t0 + 59s));
  EXPECT_TRUE(p.rolledBack(t0 + 60s));
  EXPECT_FALSE(p.rolledBack(t0 + 61s));
  EXPECT_TRUE(p.rolledBack(t0 + 120s));
  EXPECT_FALSE(p.rolledBack(t0 + 600s));
  PendingConfirm none;
  none.opened(0, t0);
  EXPECT_FALSE(none.pending(t0)) << "a commit without a window opens none";
}

TEST_F(DriftLoop, SameWarningsAreLoggedOnce) {
  auto l = loop(false);
  const std::string warnLine = "desired-state file: system.ntp: planned as a bare set (a node with no value)";
  qbtest::spit(file_, "system:\n  host-name: old\n  ntp:\n");
  l->pass();
  area_.Clear();
  l->pass();
  EXPECT_EQ(logs_.withMessage(warnLine).size(), 1u);
  qbtest::spit(file_, "system:\n  host-name: old\n");
  l->pass();
  qbtest::spit(file_, "system:\n  host-name: old\n  ntp:\n");
  area_.Clear();
  l->pass();
  EXPECT_EQ(logs_.withMessage(warnLine).size(), 2u) << "logged again after a pass without warnings";
  // A failed pass leaves the memory alone.
  qbtest::spit(file_, "");
  l->pass();
  qbtest::spit(file_, "system:\n  host-name: old\n  ntp:\n");
  l->pass();
  EXPECT_EQ(logs_.withMessage(warnLine).size(), 2u);
}

// The task passes after its delay and then every interval, and returns when
// the stop channel closes; a full-mode flag is read at every pass.
TEST_F(DriftLoop, RunPassesUntilStopped) {
  qbtest::spit(file_, "system:\n  host-name: old\n");
  auto l = loop(false);
  StopChannel stop;
  const size_t before = router_->requests().size();
  std::thread task([&] { l->Run(stop); });
  // No delay: the first pass at once; then one each interval after the end
  // of the one before.
  ASSERT_TRUE(ticks_.waitForSleepers(1));
  for (int pass = 2; pass <= 3; ++pass) {
    ticks_.advance(19ms);
    EXPECT_EQ(ticks_.sleepers(), 1u) << "pass " << pass << " before its interval";
    ticks_.advance(1ms);
    ASSERT_TRUE(ticks_.waitForSleepers(1)) << "pass " << pass;
  }
  EXPECT_EQ(router_->requests().size() - before, 3u) << "three passes, one router read each";
  full_ = true;  // interfaces is undeclared: full mode deletes it
  ticks_.advance(20ms);
  ASSERT_TRUE(ticks_.waitForSleepers(1));
  stop.close();
  task.join();
  EXPECT_TRUE(l->snapshot().managed);
  EXPECT_EQ(l->snapshot().ops, 1);
  EXPECT_EQ(area_.RenderCLI(), std::vector<std::string>{"delete interfaces"});
  auto lines = logs_.withMessage("reconcile loop watching a desired-state file");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("every=20ms"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("mode=stage"), std::string::npos) << lines[0];
}

// Without an override a pass reads full mode from the loop's settings.
TEST_F(DriftLoop, FullModeComesFromTheSettings) {
  qbtest::spit(file_, "system:\n  host-name: old\n");
  for (bool full : {false, true}) {
    ReconcileSettings s;
    s.path = file_;
    s.mode = "stage";
    s.full = full;
    StagingArea area;
    ReconcilerDeps d;
    d.client = client_.get();
    d.area = &area;
    d.store = store_.get();
    Reconciler l(s, d);
    l.pass();
    EXPECT_EQ(area.RenderCLI(), full ? std::vector<std::string>{"delete interfaces"} : std::vector<std::string>{})
        << "full " << full;
  }
}

// A pass that the stop overtakes while it waits for the router writes
// nothing once the router answers: no staging, no commit, no audit entry, no
// drift state beyond "managed".
TEST_F(DriftLoop, APassOvertakenByTheStopWritesNothing) {
  qbtest::spit(file_, kThreeOps);
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "stage");
    router_->clearFaults();
    router_->addFault(qbtest::Fault::delay(300, "/retrieve"));
    auto l = loop(commit);
    StopChannel stop;
    const size_t before = router_->requests().size();
    std::thread task([&] { l->Run(stop); });
    ASSERT_TRUE(router_->waitForRequests(before + 1, 10s)) << "the pass reads the router";
    stop.close();
    l->halt();
    task.join();
    EXPECT_TRUE(area_.Get().empty());
    EXPECT_TRUE(audit().empty());
    EXPECT_EQ(configureCalls(), 0u);
    DriftState s = l->snapshot();
    EXPECT_TRUE(s.managed);
    EXPECT_FALSE(s.drifted);
    EXPECT_EQ(s.ops, 0);
    EXPECT_EQ(s.checkedAt, "");
    EXPECT_TRUE(logs_.withMessage("reconcile loop staged the difference").empty());
    EXPECT_TRUE(logs_.withMessage("reconcile loop committed").empty());
  }
}

// A stop that comes while the commit is on its way to the router does not
// lose it: the router applies the change, and the pass records its outcome
// (one audit entry, the drift state, the log line) before it gives way.
// While the grace lasts the confirm is still sent; past it the confirm is
// left out, the router keeps its window open, and the record says so.
TEST_F(DriftLoop, AStopDuringACommitInFlightRecordsItsOutcome) {
  qbtest::spit(file_, kThreeOps);
  const json initial = router_->config();
  struct Case {
    const char* name;
    int64_t confirm;
    bool graceLeft;
    std::string error;  // empty: committed
    size_t configures;  // /configure requests of the pass
  };
  // The past-grace case comes last: it leaves a window pending in the
  // client, which turns a later commit into staging.
  const Case cases[] = {
      {"plain commit", 0, false, "", 1},
      {"window, grace left", 2, true, "", 2},
      {"window, grace over", 2, false,
       "committed, but not confirmed: the agent is stopping (it rolls back in 2 minutes)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_->clearFaults();
    router_->setConfig(initial);
    // Only the commit is slow, so that the stop comes while it is in flight.
    router_->addFault(qbtest::Fault::delay(1000, "/configure", 1));
    const size_t entriesBefore = audit().size(), configuresBefore = configureCalls();
    const size_t committedBefore = logs_.withMessage("reconcile loop committed").size();
    const size_t failedBefore = logs_.withMessage("reconcile loop commit failed").size();
    auto l = loop(true, c.confirm);
    StopChannel stop;
    std::thread task([&] { l->Run(stop); });
    ASSERT_TRUE(qbtest::eventually([&] { return configureCalls() > configuresBefore; })) << "the pass commits";
    stop.close();
    l->halt(c.graceLeft ? std::chrono::steady_clock::now() + 1h : std::chrono::steady_clock::now());
    EXPECT_TRUE(l->settle(std::chrono::steady_clock::now() + 1h)) << "the pass recorded the commit itself";
    task.join();

    EXPECT_EQ(router_->config()["system"]["host-name"], "edge") << "the router applied the commit";
    EXPECT_EQ(configureCalls() - configuresBefore, c.configures);
    EXPECT_EQ(router_->pendingConfirm(), !c.error.empty());
    auto entries = audit();
    ASSERT_EQ(entries.size(), entriesBefore + 1) << "exactly one entry of the commit";
    const AuditEntry& e = entries.back();
    EXPECT_EQ(e.operation, "reconcile-commit");
    EXPECT_EQ(e.commands.size(), 3u);
    EXPECT_EQ(e.success, c.error.empty());
    EXPECT_EQ(e.error, c.error);
    DriftState s = l->snapshot();
    EXPECT_TRUE(s.drifted);
    EXPECT_EQ(s.ops, 3);
    EXPECT_EQ(s.checkedAt, "2026-03-04T05:00:00Z");
    EXPECT_EQ(s.appliedAt, c.error.empty() ? "2026-03-04T05:00:00Z" : "");
    EXPECT_EQ(s.error, c.error);
    EXPECT_EQ(logs_.withMessage("reconcile loop committed").size() - committedBefore, c.error.empty() ? 1u : 0u);
    EXPECT_EQ(logs_.withMessage("reconcile loop commit failed").size() - failedBefore, c.error.empty() ? 0u : 1u);
  }
}

// A commit that is still unanswered when the shutdown stops waiting is
// recorded then as of unknown outcome, and what the pass learns later (here
// a dropped connection) adds no second record.
TEST_F(DriftLoop, ACommitUnansweredAtTheEndOfTheGraceIsRecordedOnce) {
  qbtest::spit(file_, kThreeOps);
  // Held until the double stops, which drops it.
  router_->addFault(qbtest::Fault::delay(600000, "/configure", 1));
  auto l = loop(true, 0);
  StopChannel stop;
  std::thread task([&] { l->Run(stop); });
  ASSERT_TRUE(qbtest::eventually([&] { return configureCalls() > 0; })) << "the pass commits";
  stop.close();
  l->halt();
  EXPECT_FALSE(l->settle(std::chrono::steady_clock::now()));
  const std::string unknown =
      "the agent stopped before the router answered the commit; whether it was applied is unknown";
  EXPECT_EQ(l->snapshot().error, unknown);
  router_->stop();
  task.join();

  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "reconcile-commit");
  EXPECT_FALSE(entries[0].success);
  EXPECT_EQ(entries[0].error, unknown);
  EXPECT_EQ(entries[0].commands.size(), 3u);
  EXPECT_EQ(l->snapshot().error, unknown);
  EXPECT_EQ(l->snapshot().appliedAt, "");
  EXPECT_EQ(logs_.withMessage("reconcile loop commit failed").size(), 1u);
  EXPECT_TRUE(logs_.withMessage("reconcile loop committed").empty());
}

// A halted loop's next pass writes nothing either, also with the channel
// still open.
TEST_F(DriftLoop, AHaltedLoopPassesWithoutWriting) {
  qbtest::spit(file_, kThreeOps);
  auto l = loop(false);
  l->halt();
  EXPECT_TRUE(l->halted());
  l->pass();
  EXPECT_TRUE(area_.Get().empty());
  EXPECT_TRUE(audit().empty());
  EXPECT_EQ(l->snapshot(), loop(false)->snapshot());
}

// The daemon starts the loop with a file and shows its state at GET
// /api/drift; at shutdown it does not wait for the pass in progress: the
// process has ended while the slow router still holds the pass's read, and
// the pass left no staging and no audit entry behind.
TEST_F(DriftLoop, DaemonStartsTheLoopAndDoesNotWaitForItAtShutdown) {
  qbtest::spit(file_, "system:\n  host-name: edge\n");
  // Well below the 30 s read time-out: a waiting shutdown would see the
  // answer and stage.
  router_->addFault(qbtest::Fault::delay(25000, "/retrieve"));
  std::string addr, why;
  auto agent = qbtest::startServing({"--api-url", router_->url(), "--api-key", "test-key", "--data-dir",
                                     dir_.file("data"), "--admin-token", "break-glass", "--reconcile-file", file_,
                                     "--reconcile-delay", "0s", "--reconcile-interval", "3s", "--demo"},
                                    {}, addr, why);
  ASSERT_TRUE(agent) << why;
  EXPECT_TRUE(agent->waitFor("msg=\"clamping --reconcile-interval to the 10s floor\" requested=3s"));
  EXPECT_TRUE(
      agent->waitFor("msg=\"reconcile loop watching a desired-state file\" file=" + file_ + " every=10s mode=stage"))
      << agent->output();
  auto passRead = [&] {
    for (const auto& q : router_->requests())
      if (q.path == "/retrieve") return true;
    return false;
  };
  ASSERT_TRUE(qbtest::eventually(passRead, 20s)) << "the first pass reads the router";

  auto rep = testing::httpCall("http://" + addr, "GET", "/api/drift", "", {"", "", "break-glass"}, {});
  std::string body = rep.body;
  EXPECT_EQ(json::parse(body, nullptr, false),
            json::parse(R"({"managed":true,"file":")" + file_ + R"(","mode":"stage","drifted":false,"ops":0})"))
      << body;

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  // The pass's read was still unanswered when the process ended.
  for (const auto& q : router_->requests()) {
    if (q.path == "/retrieve") {
      EXPECT_EQ(q.status, 0) << "the read was answered before the agent ended";
    }
  }
  const std::string& out = agent->output();
  size_t down = out.find("msg=\"shutting down\"");
  size_t stopped = out.find("msg=stopped");
  ASSERT_NE(down, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(down, stopped) << out;
  EXPECT_EQ(out.find("reconcile loop staged"), std::string::npos) << out;
  EXPECT_EQ(out.find("reconcile loop cannot diff"), std::string::npos) << out;
  auto st = OpenStore(dir_.file("data"));
  for (const auto& e : st->RecentAudit(0)) EXPECT_NE(e.operation, "reconcile-stage");
}

// At shutdown the daemon waits, within its grace, for a commit the loop
// had sent: the process ends only once the commit's outcome is recorded.
TEST_F(DriftLoop, DaemonRecordsACommitInFlightBeforeItStops) {
  qbtest::spit(file_, "system:\n  host-name: edge\n");
  router_->addFault(qbtest::Fault::delay(1500, "/configure", 1));
  std::string addr, why;
  auto agent = qbtest::startServing({"--api-url", router_->url(), "--api-key", "test-key", "--data-dir",
                                     dir_.file("data"), "--admin-token", "break-glass", "--reconcile-file", file_,
                                     "--reconcile-delay", "0s", "--reconcile-mode", "commit", "--reconcile-confirm",
                                     "0", "--demo"},
                                    {}, addr, why);
  ASSERT_TRUE(agent) << why;
  ASSERT_TRUE(qbtest::eventually([&] { return configureCalls() > 0; }, 20s)) << agent->output();
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_EQ(router_->config()["system"]["host-name"], "edge");
  const std::string& out = agent->output();
  size_t committed = out.find("msg=\"reconcile loop committed\"");
  size_t stopped = out.find("msg=stopped");
  ASSERT_NE(committed, std::string::npos) << out;
  ASSERT_NE(stopped, std::string::npos) << out;
  EXPECT_LT(out.find("msg=\"shutting down\""), committed) << out;
  EXPECT_LT(committed, stopped) << out;
  auto st = OpenStore(dir_.file("data"));
  std::vector<AuditEntry> commits;
  for (const auto& e : st->RecentAudit(0))
    if (e.operation == "reconcile-commit") commits.push_back(e);
  ASSERT_EQ(commits.size(), 1u) << out;
  EXPECT_TRUE(commits[0].success);
  EXPECT_EQ(commits[0].commands, std::vector<std::string>{"set system host-name edge"});
}

TEST(ReconcileSettings, ClampsTheIntervalAndNamesTheMode) {
  struct Case {
    std::string mode;
    Duration interval;
    Duration wantInterval;
    std::string wantMode;
  };
  using std::chrono::seconds;
  for (const auto& c : std::vector<Case>{
           {"stage", seconds(3), seconds(10), "stage"},
           {"", seconds(60), seconds(60), "stage"},
           {"commit", std::chrono::milliseconds(500), seconds(10), "commit"},
           {"commit", seconds(10), seconds(10), "commit"},
       }) {
    Options o;
    o.reconcileMode = c.mode;
    o.reconcileInterval = c.interval;
    o.reconcileFile = "desired.yaml";
    o.reconcileDelay = seconds(1);
    o.reconcileConfirm = 5;
    ReconcileSettings s = reconcileSettings(o);
    EXPECT_EQ(s.interval, c.wantInterval) << c.mode;
    EXPECT_EQ(s.mode, c.wantMode);
    EXPECT_EQ(s.commit, c.wantMode == "commit");
    EXPECT_EQ(s.delay, seconds(1));
    EXPECT_EQ(s.confirmMinutes, 5);
    EXPECT_EQ(s.path, "desired.yaml");
    EXPECT_FALSE(s.full);
  }
  Options o;
  o.reconcileFull = true;
  EXPECT_TRUE(reconcileSettings(o).full) << "--reconcile-full";
}

}  // namespace
}  // namespace qb
