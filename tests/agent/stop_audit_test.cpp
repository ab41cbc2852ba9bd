// A stop that overtakes a router write: the agent (its short-grace build, as
// a child process) is stopped while a router double (the managed router or a
// fleet router) holds the answer of one write past the grace; the write
// still has exactly one audit entry.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_process.hpp"
#include "core/base/json.hpp"
#include "core/file_support.hpp"
#include "core/state/store.hpp"
#include "core/vyos/router_writes.hpp"
#include "router_double/router_double.hpp"
#include "support/eventually.hpp"
#include "support/router.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "stop-audit-break-glass-token";

TEST(StopAudit, AWriteUnansweredAtTheEndOfTheGraceHasOneEntry) {
  struct Case {
    const char* operation;  // the audit entry's operation
    const char* endpoint;   // the router endpoint whose answer is held
    std::string method;
    std::string target;
    std::string body;
    std::string stage;   // staged first, when not empty
    bool fleet = false;  // the write goes to a fleet router (a second double), not the managed one
  };
  const std::vector<Case> cases = {
      {"commit", "/configure", "POST", "/api/commit", "", R"([{"op":"set","path":["system","host-name","held"]}])"},
      {"configure", "/configure", "POST", "/api/configure", R"([{"op":"set","path":["system","host-name","held"]}])",
       ""},
      {"rollback", "/config-file", "POST", "/api/rollback", R"({"revision": 1})", ""},
      {"app-pull", "/container-image", "POST", "/api/apps/pull", R"({"image": "docker.io/library/nginx:1.25"})", ""},
      {"power-reboot", "/reboot", "POST", "/api/system/power", R"({"action": "reboot"})", ""},
      {"image-add", "/image", "POST", "/api/system/image", R"({"op": "add", "url": "http://127.0.0.1:9/vyos.iso"})",
       ""},
      {"fleet-configure", "/configure", "POST", "/api/fleet/edge/configure",
       R"([{"op":"set","path":["system","host-name","held"]}])", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    auto managed = qbtest::startRouterDouble();
    auto edge = qbtest::startRouterDouble();
    qbtest::RouterDouble* router = c.fleet ? edge.get() : managed.get();
    // Held far past the agent's one-second grace.
    router->addFault(qbtest::Fault::delay(30000, c.endpoint));
    qbtest::ScratchDir dir;
    dir.write("fleet.json",
              json{{"routers",
                    json::array({{{"id", "edge"}, {"label", "Edge"}, {"url", edge->url()}, {"key", "test-key"}}})}}
                  .dump());
    std::string addr, why;
    auto agent = qbtest::startServing({"--demo", "--api-url", managed->url(), "--api-key", "test-key", "--data-dir",
                                       dir.path(), "--fleet-config", dir.file("fleet.json")},
                                      {{"QUILLBRACE_ADMIN_TOKEN", kToken}}, addr, why, QB_AGENT_SHORT_GRACE_BIN);
    ASSERT_TRUE(agent) << why;
    const std::vector<std::string> auth{std::string("Authorization: Bearer ") + kToken,
                                        "Content-Type: application/json"};
    if (!c.stage.empty()) {
      auto [status, answer] = qbtest::httpSend("POST", "http://" + addr + "/api/stage", auth, c.stage);
      ASSERT_EQ(status, 200) << answer;
    }
    std::thread caller([&] { qbtest::httpSend(c.method, "http://" + addr + c.target, auth, c.body, 60s); });
    // The write is in flight once the router holds its request.
    const bool held = qbtest::eventually(
        [&] {
          for (const auto& q : router->requests())
            if (q.path == c.endpoint) return true;
          return false;
        },
        20s);
    if (!held) {
      agent->signal(SIGKILL);
      caller.join();
      FAIL() << "the write never reached the router\n" << agent->output();
    }
    agent->signal(SIGTERM);
    EXPECT_EQ(agent->wait(30s), 0) << agent->output();
    caller.join();
    // The held answer is never sent.
    managed->stop();
    edge->stop();

    const std::string& out = agent->output();
    EXPECT_NE(out.find("msg=\"graceful shutdown timed out\""), std::string::npos) << out;
    EXPECT_NE(out.find("msg=\"router writes unanswered at the stop were recorded as possibly applied\" writes=1"),
              std::string::npos)
        << out;
    EXPECT_LT(out.find("recorded as possibly applied"), out.find("msg=stopped\n")) << out;

    std::shared_ptr<Store> store = OpenStore(dir.path());
    std::vector<AuditEntry> entries;
    for (const auto& e : store->RecentAudit(0))
      if (e.operation == c.operation) entries.push_back(e);
    ASSERT_EQ(entries.size(), 1u) << out;
    EXPECT_FALSE(entries[0].success);
    EXPECT_EQ(entries[0].error, kStoppedBeforeAnswer);
    EXPECT_EQ(entries[0].actor, "admin-token");
    EXPECT_EQ(entries[0].remoteIP, "127.0.0.1");
  }
}

}  // namespace
}  // namespace qb
