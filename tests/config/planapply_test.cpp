// The plan and apply commands run as real processes against the router
// double and a running agent: exit statuses, what they print, what reaches
// the router or the agent, and the audit entries of apply.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/agent_process.hpp"
#include "core/file_support.hpp"
#include "core/base/json.hpp"
#include "router_double/router_double.hpp"
#include "support/router.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// Runs the agent binary's plan and apply subcommands as child processes and checks their results.
// The fixture starts a router double whose config has host-name "old", and points every run at it
// with a fixed API key and a scratch data directory. Each test writes agent.yaml with spit before
// a run, then checks the Ran result, the router's /configure requests and the audit array in
// state.json. Ran keeps status at -1 when the spawn itself fails.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs the agent binary to its end with its standard output and error in
// files of dir.
Ran runCommand(const qbtest::ScratchDir& dir, const std::vector<std::string>& args) {
  // Both files are reopened with O_TRUNC on every call, so each Ran holds only that run's output,
  // and a later call overwrites the earlier files in dir.
  std::string outFile = dir.file("stdout.txt"), errFile = dir.file("stderr.txt");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The opens happen in the child before exec, replacing descriptors 1 and 2 so nothing reaches
  // the test's own terminal.
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv{QB_AGENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  // The child gets an environment with only PATH, so no other variable of the test process can
  // change the agent's behaviour; PATH falls back to /usr/bin when unset.
  std::string path = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin");
  char* env[] = {path.data(), nullptr};
  pid_t pid;
  Ran r;
  if (posix_spawn(&pid, av[0], &fa, nullptr, av.data(), env) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A signal death is reported as 128 plus the signal number, as a shell does; SIGKILL (9) gives
    // 137, which no test expects.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  // The files are read only after waitpid returns, so they hold everything the child wrote.
  r.out = qbtest::slurp(outFile);
  r.err = qbtest::slurp(errFile);
  return r;
}

class PlanApply : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::RouterDoubleOptions o;
    o.fixtureDir = "";
    router_ = qbtest::startRouterDouble(o);
    // The router starts with host-name "old", so an agent.yaml with the same value plans to zero
    // operations.
    router_->setConfig(json::parse(R"({"system":{"host-name":"old"}})"));
    data_ = dir_.file("data");
    std::filesystem::create_directories(data_);
    file_ = data_ + "/agent.yaml";
  }
  void TearDown() override { router_->stop(); }

  // The extra options go after the global ones but before the command name.
  Ran run(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--api-url",  router_->url(), "--api-key",   "test-key",
                                  "--data-dir", data_,          "--log-level", "error"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(command);
    return runCommand(dir_, args);
  }

  // Counts every request to /configure in the router double's log; each comparison adds 0 or 1.
  size_t configureCalls() const {
    size_t n = 0;
    for (const auto& q : router_->requests()) n += q.path == "/configure";
    return n;
  }
  json stateAudit() const { return json::parse(qbtest::slurp(data_ + "/state.json"))["audit"]; }

  qbtest::ScratchDir dir_;
  std::unique_ptr<qbtest::RouterDouble> router_;
  std::string data_, file_;
};

// Plan exit statuses are checked as 0 for no changes, 2 for pending changes and 1 for an invalid
// file.
TEST_F(PlanApply, PlanPrintsTheDifferenceAndEndsWithItsStatus) {
  qbtest::spit(file_, "system:\n  host-name: old\n");
  Ran r = run("plan");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "no changes — the router already matches agent.yaml\n");
  r = run("plan", {"--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no changes, ops and warnings are printed as null, not as empty arrays.
  EXPECT_EQ(r.out, "{\"count\":0,\"file\":\"" + file_ + "\",\"full\":false,\"ops\":null,\"warnings\":null}\n");

  // "ntp:" with nothing after the colon becomes a bare set. Its warning and the change count go to
  // stderr, and only the commands go to stdout.
  qbtest::spit(file_, "system:\n  host-name: edge\n  ntp:\n");
  r = run("plan");
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "set system host-name edge\nset system ntp\n");
  EXPECT_EQ(r.err, "warning: system.ntp: planned as a bare set (a node with no value)\n\n2 change(s) needed in " +
                       file_ + "\n");
  r = run("plan", {"--json", "--full", "--file", file_});
  EXPECT_EQ(r.status, 2) << r.err;
  // Both sides are parsed before comparing, so key order and spacing in the printed JSON don't
  // matter.
  EXPECT_EQ(json::parse(r.out),
            json::parse(R"({"count":2,"file":")" + file_ +
                        R"(","full":true,"ops":[)"
                        R"({"op":"set","path":["system","host-name","edge"]},)"
                        R"({"op":"set","path":["system","ntp"]}],)"
                        R"x("warnings":["system.ntp: planned as a bare set (a node with no value)"]})x"));

  // A value of only spaces counts as empty and fails validation, with exit 1 and nothing on
  // stdout.
  qbtest::spit(file_, "system:\n  host-name: '  '\n");
  r = run("plan");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "quillbrace: " + file_ +
                ": system.host-name: an empty value is not something VyOS can set — give it a value, or drop the key "
                "(a key with nothing after the colon switches a node on)\n");
  EXPECT_EQ(r.out, "");
  // No plan run in this test, not even one with pending changes, sent a /configure request.
  EXPECT_EQ(configureCalls(), 0u) << "plan never writes";
}

TEST_F(PlanApply, ApplyCommitsOnlyWithAWindowAndAuditsTheRun) {
  qbtest::spit(file_, "system:\n  host-name: edge\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> refusals = {
      {{"--commit"},
       "quillbrace: --commit refuses to run without --confirm-minutes N (a mistake should be revertible)\n"},
      {{"--commit", "--confirm-minutes", "0"},
       "quillbrace: --commit refuses to run without --confirm-minutes N (a mistake should be revertible)\n"},
      {{},
       "quillbrace: staging belongs to a running agent — pass --agent-url URL, or --commit with "
       "--confirm-minutes\n"},
      {{"--agent-url", "http://127.0.0.1:9"},
       "quillbrace: staging through an agent needs a credential: set --admin-token or --admin-token-file\n"},
      // The token never travels over plain http beyond loopback: refused
      // before any connection is made.
      {{"--agent-url", "http://192.0.2.10:8090", "--admin-token", "break-glass"},
       "quillbrace: refusing to send the admin token over plain http to 192.0.2.10: use an https:// agent URL, or a "
       "loopback address\n"},
      {{"--agent-url", "ftp://127.0.0.1/", "--admin-token", "break-glass"},
       "quillbrace: the agent URL \"ftp://127.0.0.1/\" must start with https:// (or http:// to a loopback "
       "address)\n"},
  };
  for (const auto& c : refusals) {
    Ran r = run("apply", c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // None of the refused runs reached the router.
  EXPECT_EQ(configureCalls(), 0u);

  // With a three-minute window the run commits and confirms in one go, so the router is left with
  // no pending confirmation.
  Ran r = run("apply", {"--commit", "--confirm-minutes", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "committed and confirmed 1 op(s) (3 minute window)\n");
  EXPECT_EQ(router_->config()["system"]["host-name"], "edge");
  EXPECT_FALSE(router_->pendingConfirm());
  // A direct commit writes one audit entry for the run itself, with no remote_ip.
  json audit = stateAudit();
  ASSERT_EQ(audit.size(), 1u) << audit;
  EXPECT_EQ(audit[0]["operation"], "reconcile-commit");
  EXPECT_EQ(audit[0]["actor"], "reconcile-loop");
  EXPECT_EQ(audit[0]["role"], "system");
  EXPECT_EQ(audit[0]["commands"], json({"set system host-name edge"}));
  EXPECT_EQ(audit[0]["success"], true);
  EXPECT_FALSE(audit[0].contains("remote_ip"));

  // Rerunning against the updated router plans nothing, and the audit log stays at one entry.
  r = run("apply", {"--commit", "--confirm-minutes", "3"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "no changes — the router already matches agent.yaml\n");
  EXPECT_EQ(stateAudit().size(), 1u) << "nothing to do, nothing audited";

  qbtest::spit(file_, "system:\n  host-name: core\n");
  // The router double fails the next commit. The run exits 1, and the audit log still gains an
  // entry, marked unsuccessful and carrying the router's message.
  router_->setCommitFailure("Commit failed: the test says no");
  r = run("apply", {"--commit", "--confirm-minutes", "3"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("quillbrace: commit failed: ") && r.err.find("the test says no") != std::string::npos)
      << r.err;
  audit = stateAudit();
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[1]["success"], false);
  EXPECT_NE(audit[1]["error"].get<std::string>().find("the test says no"), std::string::npos) << audit[1];
}

// apply through a running agent on the same data directory: staged there,
// and the note says why this run is not in the audit log.
TEST_F(PlanApply, ApplyStagesThroughARunningAgent) {
  qbtest::spit(file_, "system:\n  host-name: edge\n  ntp:\n");
  std::string addr, why;
  // The agent serves the same data directory as the apply runs, so the agent owns state.json while
  // it runs.
  auto agent = qbtest::startServing({"--api-url", router_->url(), "--api-key", "test-key", "--data-dir", data_,
                                     "--admin-token", "break-glass-token"},
                                    {}, addr, why);
  ASSERT_TRUE(agent) << why;
  const std::string url = "http://" + addr;

  // A trailing slash on the agent URL is accepted.
  Ran r = run("apply", {"--agent-url", url + "/", "--admin-token", "break-glass-token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "staged 2 op(s) in the agent's commit queue\n");
  EXPECT_EQ(r.err,
            "warning: system.ntp: planned as a bare set (a node with no value)\n"
            "note: a running agent owns the state file, so this run is not in its audit log\n");

  r = run("apply", {"--agent-url", url, "--admin-token", "wrong"});
  EXPECT_EQ(r.status, 1);
  // Either form of the 401 message passes, as long as the body begins with an error field.
  EXPECT_TRUE(r.err.ends_with("quillbrace: agent refused the ops (HTTP 401): {\"error\":\"unauthorized\"}\n") ||
              r.err.find("agent refused the ops (HTTP 401): {\"error\":") != std::string::npos)
      << r.err;

  // A redirect is reported, not followed (the agent answers 301 to the
  // clean form of a path with a repeated slash).
  r = run("apply", {"--agent-url", url + "/a//b", "--admin-token", "break-glass-token"});
  // The 301 is reported with exit 1 instead of being followed.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("quillbrace: agent answered HTTP 301 with a redirect to "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("apply does not follow redirects"), std::string::npos) << r.err;

  // After the refused and redirected runs, the agent still answers its health check.
  auto [status, body] = qbtest::httpGet(url + "/health");
  EXPECT_EQ(status, 200);
  agent->signal(SIGTERM);
  // SIGTERM gives the agent a clean stop with exit 0.
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_EQ(configureCalls(), 0u) << "staging never reaches the router";
  // The agent staged the two operations once: its own log shows one stage request that succeeded.
  EXPECT_NE(agent->output().find("path=/api/stage status=200"), std::string::npos) << agent->output();

  // With another data directory this run writes its own audit entry.
  std::string other = dir_.file("other");
  // The second agent uses another directory, so no agent owns data_'s state file, and this apply
  // run writes its own reconcile-stage entry there.
  auto second = qbtest::startServing({"--api-url", router_->url(), "--api-key", "test-key", "--data-dir", other,
                                      "--admin-token", "break-glass-token"},
                                     {}, addr, why);
  ASSERT_TRUE(second) << why;
  r = run("apply", {"--agent-url", "http://" + addr, "--admin-token", "break-glass-token"});
  EXPECT_EQ(r.status, 0) << r.err;
  json audit = stateAudit();
  ASSERT_FALSE(audit.empty());
  // The entry is taken from the back because earlier entries may already be in the file.
  EXPECT_EQ(audit.back()["operation"], "reconcile-stage") << audit;
  EXPECT_EQ(audit.back()["actor"], "reconcile-loop");
  EXPECT_EQ(audit.back()["commands"], json({"set system host-name edge", "set system ntp"}));
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0);
}

}  // namespace
}  // namespace qb
