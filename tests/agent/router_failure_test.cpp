// A router call that fails, through the real server and the whole route
// table: every acting route answers its failure status and audits the
// failure, also when the router's answer only says "success": false.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"
#include "support/agent_router.hpp"

namespace qb {
namespace {

using testing::Creds;
using testing::Reply;

// Two tokens with different roles: the power route is called with the admin token, while pull,
// stage, commit, discard and the staged read use the operator token.
class RouterCallFailures : public testing::RouterAgentFixture {
 protected:
  void SetUp() override {
    RouterAgentFixture::SetUp();
    admin_ = addToken("admin", RoleAdmin);
    operator_ = addToken("ops", RoleOperator);
  }

  Creds admin_, operator_;
};

// Crosses three routes with three router answers, nine cases in all; each must answer 502 with the
// route's prefix before the failure text and leave exactly one new failed audit entry.
TEST_F(RouterCallFailures, EveryActionAnswersItsFailureAndAuditsIt) {
  struct Route {
    std::string name;
    std::string endpoint;  // the router endpoint the fault hits
    std::function<Reply()> send;
    std::string operation;
    std::vector<std::string> path;
    std::string prefix;  // the answer's error text before the failure text
  };
  const std::vector<Route> routes{
      {"power",
       "/reboot",
       [&] { return call("POST", "/api/system/power", R"({"action":"reboot"})", admin_); },
       "power-reboot",
       {},
       "reboot: "},
      {"app pull",
       "/container-image",
       [&] { return call("POST", "/api/apps/pull", R"({"image":"docker.io/library/nginx:1.27"})", operator_); },
       "app-pull",
       {"docker.io/library/nginx:1.27"},
       "pull failed: "},
      {"commit",
       "/configure",
       [&] {
         // The stage must succeed so the commit has an operation to send; only then does the
         // commit reach /configure, where the fault waits.
         Reply staged = call("POST", "/api/stage", R"([{"op":"set","path":["system","host-name","edge9"]}])",
                             operator_);
         EXPECT_EQ(staged.status, 200) << staged.body;
         return call("POST", "/api/commit", "", operator_);
       },
       "commit",
       {},
       "commit failed: "},
  };
  struct Answer {
    std::string name;
    std::function<qbtest::Fault(const std::string& endpoint)> fault;
    std::string text;  // the failure text answered and audited
  };
  // The expected text is what the agent reports and audits: a refusal without an error text
  // becomes "unknown error", a refusal's own text passes through unchanged, and an HTTP 500 gives
  // the full status message.
  const std::vector<Answer> answers{
      {"success false without an error text", [](const std::string& e) { return qbtest::Fault::unsuccessful(e); },
       "unknown error"},
      {"success false with an error text", [](const std::string& e) { return qbtest::Fault::refuse("busy", e); },
       "busy"},
      {"HTTP status error", [](const std::string& e) { return qbtest::Fault::http500(e); },
       "VyOS API answered HTTP 500: An internal error occured. Check the logs for details."},
  };
  for (const auto& route : routes) {
    for (const auto& answer : answers) {
      SCOPED_TRACE(route.name + ", " + answer.name);
      // Only this case's fault may be active; one left from an earlier iteration could hit the
      // same endpoint first.
      router_->clearFaults();
      router_->addFault(answer.fault(route.endpoint));
      // Empties the staging area before each case, so staged operations from earlier commit cases
      // do not pile up and the final staged count stays at one.
      EXPECT_EQ(call("POST", "/api/discard", "", operator_).status, 200);
      // Taken before the call so the size check below counts only the entry this call adds.
      size_t before = audit().size();

      Reply rep = route.send();
      EXPECT_EQ(rep.status, 502) << rep.body;
      EXPECT_EQ(rep.value()["error"], route.prefix + answer.text) << rep.body;

      auto entries = audit();  // newest first
      ASSERT_EQ(entries.size(), before + 1);
      EXPECT_EQ(entries.front().operation, route.operation);
      EXPECT_EQ(entries.front().path, route.path);
      EXPECT_FALSE(entries.front().success);
      EXPECT_EQ(entries.front().error, answer.text);
    }
  }
  // The last case was the commit with an HTTP 500; with the faults cleared, the staged read shows
  // what that failed commit left behind.
  router_->clearFaults();
  Reply staged = call("GET", "/api/staged", "", operator_);
  EXPECT_EQ(staged.value()["count"], 1) << "a failed commit keeps what was staged: " << staged.body;
}

}  // namespace
}  // namespace qb
