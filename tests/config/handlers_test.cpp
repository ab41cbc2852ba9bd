// The configuration-change handlers against the router double: what each
// answers, what the router receives, what is audited and what stays staged.
#include "config/handlers.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file_support.hpp"
#include "config/route_support.hpp"
#include "core/http/frame_support.hpp"
#include "identity/identity_support.hpp"
#include "core/vyos/cache.hpp"
#include "identity/authhttp.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/options.hpp"
#include "agent/routes.hpp"
#include "core/http/server.hpp"
#include "core/vyos/staging.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"
#include "support/route_deps.hpp"
#include "support/router.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;
// A handler with what it works on still to be handed over: the fixture's
// staging area, router client and store, when the call is made.
struct Handler {
  // The one signature every handler is reduced to: staging area, router client, store, writer and
  // request, so the fixture can call any handler the same way and tables can hold handlers of
  // different shapes.
  std::function<void(StagingArea&, VyOSClient&, Store*, http::ResponseWriter&, http::Request&)> run;
  // The constructors are not explicit, so a handler function such as handleStage converts to a
  // Handler wherever one is expected, as in call() and the Case tables below; each wrapper drops
  // the arguments its handler does not take.
  Handler(void (*h)(StagingArea&, http::ResponseWriter&, http::Request&))
      : run([h](StagingArea& a, VyOSClient&, Store*, http::ResponseWriter& w, http::Request& r) { h(a, w, r); }) {}
  Handler(void (*h)(VyOSClient&, http::ResponseWriter&, http::Request&))
      : run([h](StagingArea&, VyOSClient& c, Store*, http::ResponseWriter& w, http::Request& r) { h(c, w, r); }) {}
  // The writes the handlers make here are registered nowhere.
  Handler(void (*h)(VyOSClient&, Store*, RouterWrites*, http::ResponseWriter&, http::Request&))
      : run([h](StagingArea&, VyOSClient& c, Store* s, http::ResponseWriter& w, http::Request& r) {
          // The RouterWrites argument is filled with nullptr here and in the six-argument form
          // below.
          h(c, s, nullptr, w, r);
        }) {}
  Handler(void (*h)(StagingArea&, VyOSClient&, Store*, RouterWrites*, http::ResponseWriter&, http::Request&))
      : run([h](StagingArea& a, VyOSClient& c, Store* s, http::ResponseWriter& w, http::Request& r) {
          h(a, c, s, nullptr, w, r);
        }) {}
};

using qbtest::ScratchDir;

using testing::Answer;

// A 400 with the text; a wanted text ending in ": " is a prefix, followed
// by the JSON reader's own description of the fault.
void expectRefusal(const Answer& a, const std::string& want, const std::string& body) {
  // The body sent and the full answer go into the failure message, so a table entry that goes
  // wrong can be found by its input.
  EXPECT_EQ(a.status, 400) << body << " -> " << a.body;
  // For a prefix such as "invalid JSON: " the error has to be longer than the prefix itself, so an
  // answer carrying only the prefix with no reader description still fails.
  if (want.ends_with(": ")) {
    EXPECT_TRUE(a.error().starts_with(want) && a.error().size() > want.size()) << body << " -> " << a.body;
  } else {
    EXPECT_EQ(a.error(), want) << body;
  }
}

// Gives each test its own router double, a client bound to it, a store in a scratch directory and
// an empty staging area; the helpers read back what reached the router and what was audited.
class ConfigHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    qbtest::RouterDoubleOptions o;
    o.confirmMinute = 60s;  // windows never run out on their own here
    router_ = qbtest::startRouterDouble(o);
    client_ = qbtest::clientOf(*router_);
    // The store lives under the scratch directory declared as the first member, so that directory
    // exists before SetUp runs.
    store_ = OpenStore(dir_.path());
  }

  // Stopping the double here lets each test leave it with faults, pending windows or delays still
  // in place.
  void TearDown() override { router_->stop(); }

  Answer call(const Handler& h, std::string body = "", std::string method = "POST") {
    http::Request r;
    r.method = std::move(method);
    r.body = std::move(body);
    r.remoteAddr = "127.0.0.1:40000";
    // The handler runs against the current area_, client_ and store_, so a test that replaces
    // client_ changes what later calls use.
    return testing::answerOf([&](http::ResponseWriter& w,
                                 http::Request& q) { h.run(*area_, *client_, store_.get(), w, q); },
                             std::move(r));
  }

  // Stages ops through the handler; fails the test when it is refused.
  void stage(const std::string& body) {
    // handleStage converts to a Handler through the constructors above; ASSERT inside a helper
    // only ends the helper, so callers continue after a refused stage.
    Answer a = call(handleStage, body);
    ASSERT_EQ(a.status, 200) << a.body;
  }

  // Keeps only the recorded router requests whose path equals endpoint, in the order the double
  // received them.
  std::vector<qbtest::RecordedRequest> requests(const std::string& endpoint) const {
    std::vector<qbtest::RecordedRequest> out;
    for (auto& q : router_->requests())
      if (q.path == endpoint) out.push_back(q);
    return out;
  }

  std::vector<AuditEntry> audit() const {
    // The reversal turns the newest-first list into oldest-first, so entries[0] is the first
    // action of a test and back() the latest, which is what the tests index by.
    auto newestFirst = store_->RecentAudit(0);
    return {newestFirst.rbegin(), newestFirst.rend()};
  }

  // The double's configuration as set commands, searched by substring to see whether a change
  // landed.
  std::string routerCommands() const { return qbtest::renderSetCommands(router_->config()); }

  ScratchDir dir_;
  std::unique_ptr<qbtest::RouterDouble> router_;
  std::shared_ptr<VyOSClient> client_;  // the router client the handlers are given
  std::shared_ptr<Store> store_;
  // Held by shared_ptr so ConfigRoutes can hand this same area to the route table, and staged ops
  // stay visible to area() whichever road put them there.
  std::shared_ptr<StagingArea> area_ = std::make_shared<StagingArea>();  // the handlers' staging area
  StagingArea& area() { return *area_; }
};

// The second path word holds a single quote, which exercises how rendered commands quote words.
const char* kTwoOps = R"([{"op":"set","path":["interfaces","ethernet","eth1","description","WAN uplink"]},)"
                      R"({"op":"delete","path":["system","name-server","it's"]}])";

// ---- staging -------------------------------------------------------------------------

TEST_F(ConfigHandlers, StageAnswersTheWholeAreaAndTheStagedViewShowsIt) {
  Answer a = call(handleStage, kTwoOps);
  ASSERT_EQ(a.status, 200) << a.body;
  // Keys come out in alphabetical order and the body ends in a newline; words with a space are
  // single-quoted, and the quote inside it's is written as close-quote, escaped quote, reopen
  // ('it'\''s'), shown here with the JSON backslash doubled.
  EXPECT_EQ(a.body, R"({"commands":["set interfaces ethernet eth1 description 'WAN uplink'",)"
                    R"("delete system name-server 'it'\\''s'"],)"
                    R"("ops":[{"op":"set","path":["interfaces","ethernet","eth1","description","WAN uplink"]},)"
                    R"({"op":"delete","path":["system","name-server","it's"]}],"staged":2})"
                    "\n");

  Answer v = call(handleStaged, "", "GET");
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.doc["count"], 2);
  // The staged view and the stage answer are expected to render the same commands and ops, but the
  // view reports the total under "count" where the stage answer uses "staged".
  EXPECT_EQ(v.doc["commands"], a.doc["commands"]);
  EXPECT_EQ(v.doc["ops"], a.doc["ops"]);
  // Staging is not audited either; only actions that call the router produce entries.
  EXPECT_TRUE(router_->requests().empty()) << "staging never reaches the router";
  EXPECT_TRUE(audit().empty());
}

TEST_F(ConfigHandlers, EmptyAreaShowsEmptyLists) {
  Answer v = call(handleStaged, "", "GET");
  // An empty area still answers both lists and a zero count rather than leaving keys out.
  EXPECT_EQ(v.body, "{\"commands\":[],\"count\":0,\"ops\":[]}\n");
}

TEST_F(ConfigHandlers, StageKeepsWordsUntrimmedAndDuplicates) {
  // The surrounding spaces in " eth0 " are kept, and the word is quoted when rendered.
  stage(R"([{"op":"set","path":["interfaces","ethernet"," eth0 ","disable"]}])");
  // The second call repeats the first op and adds one with an unknown "extra" field; the repeat is
  // kept as a separate op and the extra field is ignored.
  stage(R"([{"op":"set","path":["interfaces","ethernet"," eth0 ","disable"]}, {"op":"set","path":["x"], "extra": 1}])");
  EXPECT_EQ(area().RenderCLI(), (std::vector<std::string>{"set interfaces ethernet ' eth0 ' disable",
                                                          "set interfaces ethernet ' eth0 ' disable", "set x"}));
  EXPECT_EQ(area().Get()[0].path[2], " eth0 ");
}

TEST_F(ConfigHandlers, StageRefusalsStageNothing) {
  // This op is staged before the refusals so the last check can show that none of them added to or
  // cleared the area.
  stage(R"([{"op":"set","path":["system","host-name","keep"]}])");
  struct Case {
    std::string body, error;
  };
  // Op indexes in messages count from 0. The op name is case-sensitive, and a null op reports its
  // name as "". A path word made only of whitespace, including a tab or a non-breaking space, is
  // reported as empty rather than as holding a control character, so the empty check runs first.
  // Newline, NUL, tab inside a word and DEL all count as control characters.
  const std::vector<Case> cases = {
      {"[]", "no operations"},
      {"null", "no operations"},
      {R"({"op":"set","path":["a"]})", "invalid JSON: "},
      {"", "invalid JSON: "},
      {"[1]", "invalid JSON: "},
      {R"([{"op":"set","path":"a"}])", "invalid JSON: "},
      {R"([{"op":"set","path":[1]}])", "invalid JSON: "},
      {R"([{"op":3,"path":["a"]}])", "invalid JSON: "},
      {R"([{"op":"set","path":["a"]}] trailing)", "invalid JSON: "},
      {R"([{"op":"Set","path":["a"]}])", R"(op 0 is "Set", not set or delete)"},
      {R"([{"op":"set","path":["a"]},{"op":"merge","path":["b"]}])", R"(op 1 is "merge", not set or delete)"},
      {R"([null])", R"(op 0 is "", not set or delete)"},
      {R"([{"op":"set"}])", "op 0 has no path"},
      {R"([{"op":"set","path":null}])", "op 0 has no path"},
      {R"([{"op":"delete","path":[]}])", "op 0 has no path"},
      {R"([{"op":"set","path":["system",""]}])", "op 0 has an empty element in its path"},
      {R"([{"op":"set","path":["system"," \t "]}])", "op 0 has an empty element in its path"},
      {R"([{"op":"set","path":["system",null]}])", "op 0 has an empty element in its path"},
      {R"([{"op":"set","path":["system","\u00a0"]}])", "op 0 has an empty element in its path"},
      {R"([{"op":"set","path":["a"]},{"op":"set","path":["system","x\ny"]}])",
       "op 1 has a control character in its path"},
      {R"([{"op":"set","path":["system","x\u0000"]}])", "op 0 has a control character in its path"},
      {R"([{"op":"set","path":["system","a\tb"]}])", "op 0 has a control character in its path"},
      {R"([{"op":"set","path":["system","del\u007f"]}])", "op 0 has a control character in its path"},
  };
  for (const auto& c : cases) {
    expectRefusal(call(handleStage, c.body), c.error, c.body);
  }
  // Only the op staged before the table remains, so every refused body left the area as it was.
  EXPECT_EQ(area().RenderCLI(), std::vector<std::string>{"set system host-name keep"});
}

TEST_F(ConfigHandlers, StageRemoveDropsOneAndKeepsOrder) {
  stage(R"([{"op":"set","path":["a"]},{"op":"set","path":["b"]},{"op":"set","path":["c"]},{"op":"set","path":["d"]}])");
  // An empty object removes index 0, so of a, b, c, d the op a goes and three remain.
  Answer a = call(handleStageRemove, "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["staged"], 3);
  EXPECT_EQ(a.doc["commands"], json({"set b", "set c", "set d"}));
  // Of b, c, d, index 1 is c, leaving b and d in their staged order.
  a = call(handleStageRemove, R"({"index": 1})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["commands"], json({"set b", "set d"}));
  EXPECT_EQ(a.doc["ops"], json::parse(R"([{"op":"set","path":["b"]},{"op":"set","path":["d"]}])"));

  struct Case {
    std::string body, error;
  };
  // Out-of-range indexes, including -1 and the largest signed 64-bit value, are reported by index;
  // 18446744073709551615 is the largest unsigned 64-bit value, does not fit a signed index, and is
  // refused by the JSON reader along with strings, fractions, an empty body and a non-object.
  for (const auto& c : std::vector<Case>{
           {R"({"index": -1})", "no staged change at index -1"},
           {R"({"index": 2})", "no staged change at index 2"},
           {R"({"index": 9223372036854775807})", "no staged change at index 9223372036854775807"},
           {"", "invalid JSON: "},
           {"[]", "invalid JSON: "},
           {R"({"index": "1"})", "invalid JSON: "},
           {R"({"index": 1.5})", "invalid JSON: "},
           {R"({"index": 18446744073709551615})", "invalid JSON: "},
       }) {
    expectRefusal(call(handleStageRemove, c.body), c.error, c.body);
  }
  // None of the refused removals changed the two ops left.
  EXPECT_EQ(area().RenderCLI(), (std::vector<std::string>{"set b", "set d"}));
}

TEST_F(ConfigHandlers, DiscardEmptiesTheAreaAndNeverFails) {
  stage(kTwoOps);
  // The second pass discards an already empty area and still answers success.
  for (int i = 0; i < 2; ++i) {
    Answer a = call(handleDiscard);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"success\":true}\n");
    EXPECT_EQ(area().Count(), 0u);
  }
  // Discarding is local to the area and sends nothing to the router.
  EXPECT_TRUE(router_->requests().empty());
}

// ---- commit --------------------------------------------------------------------------

TEST_F(ConfigHandlers, CommitSendsEveryStagedOpInOrderOnce) {
  // The first and third ops are identical; a commit is expected to send both rather than merge
  // them.
  const char* ops = R"([{"op":"set","path":["system","name-server","192.0.2.53"]},)"
                    R"({"op":"set","path":["interfaces","ethernet","eth1","description","WAN uplink"]},)"
                    R"({"op":"set","path":["system","name-server","192.0.2.53"]}])";
  stage(ops);
  Answer a = call(handleCommit);
  ASSERT_EQ(a.status, 200) << a.body;
  // Without a body no window is asked for: awaiting_confirm is false and confirm_minutes is 0.
  EXPECT_EQ(a.body, "{\"awaiting_confirm\":false,\"committed\":3,\"confirm_minutes\":0,\"success\":true}\n");

  auto sent = requests("/configure");
  ASSERT_EQ(sent.size(), 1u);
  // The commit goes out as one /configure request whose commands equal the staged ops exactly.
  EXPECT_EQ(sent[0].payload["commands"], json::parse(ops)) << "order and duplicates kept";
  // With no window the payload carries no confirm_time key at all.
  EXPECT_FALSE(sent[0].payload.contains("confirm_time"));
  EXPECT_EQ(area().Count(), 0u);
  EXPECT_NE(routerCommands().find("set interfaces ethernet eth1 description 'WAN uplink'"), std::string::npos);
  EXPECT_FALSE(router_->pendingConfirm());

  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "commit");
  EXPECT_TRUE(entries[0].success);
  EXPECT_EQ(entries[0].error, "");
  // A commit entry names neither a path nor the commands it sent.
  EXPECT_TRUE(entries[0].path.empty());
  EXPECT_TRUE(entries[0].commands.empty());
  EXPECT_EQ(entries[0].remoteIP, "127.0.0.1");
}

TEST_F(ConfigHandlers, CommitWithWindowIsConfirmedThroughTheConfirmHandler) {
  stage(R"([{"op":"set","path":["system","host-name","edge1"]}])");
  // confirm_minutes 2 opens a confirm window on the router; the answer echoes the minutes and
  // reports awaiting_confirm.
  Answer a = call(handleCommit, R"({"confirm_minutes": 2})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc, json::parse(R"({"awaiting_confirm":true,"committed":1,"confirm_minutes":2,"success":true})"));
  auto sent = requests("/configure");
  ASSERT_EQ(sent.size(), 1u);
  // The minutes from the body are sent unchanged as confirm_time.
  EXPECT_EQ(sent[0].payload["confirm_time"], 2);
  EXPECT_EQ(sent[0].payload["commands"], json::parse(R"([{"op":"set","path":["system","host-name","edge1"]}])"));
  EXPECT_TRUE(router_->pendingConfirm());

  Answer c = call(handleCommitConfirm);
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body, "{\"success\":true}\n");
  sent = requests("/configure");
  ASSERT_EQ(sent.size(), 2u);
  // The confirm is a second /configure request carrying only the router key and op "confirm", with
  // no commands.
  EXPECT_EQ(sent[1].data, json::parse(R"({"key":"test-key","op":"confirm"})"));
  EXPECT_FALSE(router_->pendingConfirm());
  // expirePending reporting false means the window was closed by the confirm, not left open to
  // roll back.
  EXPECT_FALSE(router_->expirePending()) << "nothing left to roll back";
  EXPECT_NE(routerCommands().find("set system host-name 'edge1'"), std::string::npos) << routerCommands();

  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].operation, "commit");
  EXPECT_EQ(entries[1].operation, "commit-confirm");
  EXPECT_TRUE(entries[1].success);
}

TEST_F(ConfigHandlers, ConfirmWithoutWindowStillAsksTheRouter) {
  // With no window open the confirm is still forwarded to the router, and the double answers
  // success.
  Answer c = call(handleCommitConfirm);
  EXPECT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(requests("/configure").size(), 1u);

  // A 500 on /configure makes the confirm fail as 502, with the router's error behind the "confirm
  // failed: " prefix.
  router_->addFault(qbtest::Fault::http500("/configure"));
  c = call(handleCommitConfirm);
  EXPECT_EQ(c.status, 502);
  EXPECT_TRUE(c.error().starts_with("confirm failed: VyOS API answered HTTP 500")) << c.body;
  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].operation, "commit-confirm");
  EXPECT_FALSE(entries[1].success);
  // The audit error is the router error alone; the answer adds the "confirm failed: " prefix to
  // it.
  EXPECT_EQ("confirm failed: " + entries[1].error, c.error());
}

TEST_F(ConfigHandlers, CommitBodies) {
  struct Case {
    std::string body;
    int status;
    // For 400 cases this is a prefix, checked with starts_with.
    std::string error;  // prefix for invalid JSON
    bool confirmTime;   // the router is asked for a window
    json answer;        // on success
  };
  // An empty, blank or null body, or an object without the key, commits with no window. A negative
  // number is accepted, echoed back and sent without confirm_time. The key matches regardless of
  // case, as "Confirm_Minutes" shows. A string, a fraction, an array or cut-off JSON is refused
  // before anything is sent.
  const std::vector<Case> cases = {
      {"", 200, "", false,
       json::parse(R"({"awaiting_confirm":false,"committed":1,"confirm_minutes":0,"success":true})")},
      {"  \n", 200, "", false,
       json::parse(R"({"awaiting_confirm":false,"committed":1,"confirm_minutes":0,"success":true})")},
      {"null", 200, "", false,
       json::parse(R"({"awaiting_confirm":false,"committed":1,"confirm_minutes":0,"success":true})")},
      {R"({"other": 1})", 200, "", false,
       json::parse(R"({"awaiting_confirm":false,"committed":1,"confirm_minutes":0,"success":true})")},
      {R"({"confirm_minutes": -5})", 200, "", false,
       json::parse(R"({"awaiting_confirm":false,"committed":1,"confirm_minutes":-5,"success":true})")},
      {R"({"Confirm_Minutes": 3})", 200, "", true,
       json::parse(R"({"awaiting_confirm":true,"committed":1,"confirm_minutes":3,"success":true})")},
      {"garbage", 400, "invalid JSON: ", false, {}},
      {R"({"confirm_minutes": "2"})", 400, "invalid JSON: ", false, {}},
      {R"({"confirm_minutes": 2.5})", 400, "invalid JSON: ", false, {}},
      {R"([2])", 400, "invalid JSON: ", false, {}},
      {R"({"confirm_minutes": 2)", 400, "invalid JSON: ", false, {}},
  };
  for (const auto& c : cases) {
    area().Clear();
    // expirePending drops a window left open by the previous case, so each case starts with none
    // pending.
    router_->expirePending();
    // Clearing here makes the /configure count below cover this case only.
    router_->clearRequests();
    // One op is staged per case so a refused body can be seen to leave exactly that op in the
    // area.
    stage(R"([{"op":"set","path":["system","host-name","edge2"]}])");
    Answer a = call(handleCommit, c.body);
    EXPECT_EQ(a.status, c.status) << c.body << " -> " << a.body;
    auto sent = requests("/configure");
    if (c.status == 200) {
      EXPECT_EQ(a.doc, c.answer) << c.body;
      ASSERT_EQ(sent.size(), 1u) << c.body;
      EXPECT_EQ(sent[0].payload.contains("confirm_time"), c.confirmTime) << c.body;
      EXPECT_EQ(area().Count(), 0u) << c.body;
    } else {
      EXPECT_TRUE(a.error().starts_with(c.error)) << c.body << " -> " << a.body;
      // A refused body stops the commit before any router call, and the staged op stays.
      EXPECT_TRUE(sent.empty()) << c.body << ": nothing may be sent";
      EXPECT_EQ(area().Count(), 1u) << c.body;
    }
  }
}

TEST_F(ConfigHandlers, CommitWithNothingStagedIgnoresTheBody) {
  // With nothing staged the answer is "no staged changes" even for "garbage", so the area is
  // checked before the body is parsed.
  for (const std::string body : {"", R"({"confirm_minutes": 5})", "garbage"}) {
    Answer a = call(handleCommit, body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.error(), "no staged changes") << body;
  }
  // A commit with an empty area neither reaches the router nor writes an audit entry.
  EXPECT_TRUE(router_->requests().empty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(ConfigHandlers, RefusedCommitKeepsTheAreaAndIsAudited) {
  stage(
      R"([{"op":"set","path":["system","host-name","edge3"]},{"op":"set","path":["system","name-server","192.0.2.1"]}])");
  // The double answers the commit with this text as an HTTP 400, the way a router reports a
  // rejected change.
  router_->setCommitFailure("[ system host-name edge3 ]\ninvalid host name\n\nCommit failed");
  Answer a = call(handleCommit);
  EXPECT_EQ(a.status, 502);
  // The router's status and full text, newlines included, follow the "commit failed: " prefix, and
  // the answer is 502.
  EXPECT_EQ(
      a.error(),
      "commit failed: VyOS API answered HTTP 400: [ system host-name edge3 ]\ninvalid host name\n\nCommit failed");
  // A refused commit puts both ops back, so they can be sent again.
  EXPECT_EQ(area().Count(), 2u);
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "commit");
  EXPECT_FALSE(entries[0].success);
  // The audited error is the router error without the "commit failed: " prefix.
  EXPECT_EQ(entries[0].error,
            "VyOS API answered HTTP 400: [ system host-name edge3 ]\ninvalid host name\n\nCommit failed");

  router_->setCommitFailure(std::nullopt);
  // With the failure cleared, the same two ops go out again in a second request.
  a = call(handleCommit);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["committed"], 2);
  auto sent = requests("/configure");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload["commands"], sent[1].payload["commands"]) << "the same operations again";
  EXPECT_EQ(area().Count(), 0u);
}

TEST_F(ConfigHandlers, AnswerWithoutSuccessIsAFailure) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A 200 answer still fails the commit when success is false or an error is present, even with
  // success true; with no error text the message is "unknown error", as it is for a null body. The
  // body is read as JSON whatever the content type says.
  for (const auto& c : std::vector<Case>{
           {R"({"success": false, "data": null, "error": null})", "commit failed: unknown error"},
           {R"({"success": false, "data": "x"})", "commit failed: unknown error"},
           {R"({"success": true, "data": null, "error": "router said no"})", "commit failed: router said no"},
           {"null", "commit failed: unknown error"},
       }) {
    // Faults are cleared each pass so only this case's answer is active.
    router_->clearFaults();
    router_->addFault(qbtest::Fault::raw(200, c.body, "text/html", "/configure"));
    area().Clear();
    stage(R"([{"op":"set","path":["system","host-name","edge4"]}])");
    Answer a = call(handleCommit);
    EXPECT_EQ(a.status, 502) << c.body;
    EXPECT_EQ(a.error(), c.error) << c.body;
    // The op stays staged after each of these failures, and each one is audited as failed.
    EXPECT_EQ(area().Count(), 1u) << c.body;
    EXPECT_FALSE(audit().back().success) << c.body;
  }
}

TEST_F(ConfigHandlers, OpsStagedDuringACommitStayStaged) {
  stage(R"([{"op":"set","path":["system","host-name","edge5"]}])");
  // The delay holds the commit's /configure request open, leaving room to stage while it is in
  // flight.
  router_->addFault(qbtest::Fault::delay(300, "/configure", 1));
  Answer committed;
  std::thread t([&] { committed = call(handleCommit); });
  // Waits until the double has received the commit's request, so the next stage happens during the
  // commit and not before it.
  ASSERT_TRUE(router_->waitForRequests(1, 5s));
  // The second op repeats the op already being committed; it is still a separate op and stays
  // staged.
  stage(
      R"([{"op":"set","path":["system","name-server","192.0.2.2"]},{"op":"set","path":["system","host-name","edge5"]}])");
  t.join();
  ASSERT_EQ(committed.status, 200) << committed.body;
  // The commit reports only the op it took when it began.
  EXPECT_EQ(committed.doc["committed"], 1);
  // The area holds exactly the two ops staged during the commit, in their order, so a commit
  // removes only what it sent.
  EXPECT_EQ(area().RenderCLI(),
            (std::vector<std::string>{"set system name-server 192.0.2.2", "set system host-name edge5"}));
}

TEST_F(ConfigHandlers, ConcurrentStagingAndCommitsLoseNothing) {
  constexpr int kStagers = 4, kPerStager = 25;
  std::atomic<bool> staging{true};
  std::atomic<int> committed{0};
  std::vector<std::thread> stagers;
  for (int s = 0; s < kStagers; ++s) {
    stagers.emplace_back([this, s] {
      for (int i = 0; i < kPerStager; ++i) {
        std::string body = R"([{"op":"set","path":["system","name-server","192.0.2.)" +
                           std::to_string(s * kPerStager + i) + R"("]}])";
        Answer a = call(handleStage, body);
        EXPECT_EQ(a.status, 200);
      }
    });
  }
  std::thread committer([&] {
    // The loop ends only once staging is false and the area is empty; staging goes false after
    // every stager has joined, so no op can be staged after the committer's last look.
    while (staging || area().Count() > 0) {
      Answer a = call(handleCommit);
      // A successful commit adds its count; a refusal can only be an empty area caught between
      // stagings.
      if (a.status == 200) committed += a.doc["committed"].get<int>();
      else {
        EXPECT_EQ(a.error(), "no staged changes");
        std::this_thread::sleep_for(1ms);  // real time: a pause between tries, to leave the stagers room
      }
    }
  });
  for (auto& t : stagers) t.join();
  staging = false;
  committer.join();
  // The counts of all successful commits add up to 100, so no op was lost or sent twice.
  EXPECT_EQ(committed.load(), kStagers * kPerStager);
  EXPECT_EQ(area().Count(), 0u);
  std::string cfg = routerCommands();
  for (int n = 0; n < kStagers * kPerStager; ++n)
    EXPECT_NE(cfg.find("set system name-server '192.0.2." + std::to_string(n) + "'"), std::string::npos) << n;
}

// ---- the immediate road --------------------------------------------------------------

TEST_F(ConfigHandlers, ConfigureSendsTheListAsItCame) {
  // This staged op is there to show that the immediate road leaves the area alone.
  stage(R"([{"op":"set","path":["system","host-name","staged"]}])");
  // The list holds an op that staging would refuse ("comment") and a key order staging does not
  // use; configure passes it on untouched.
  const char* list =
      R"([{"path":["system","host-name"],"op":"set","value":"edge6"},{"op":"comment","path":["system"],"comment":"x"}])";
  Answer a = call(handleConfigure, list);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{\"success\":true}\n");
  auto sent = requests("/configure");
  ASSERT_EQ(sent.size(), 1u);
  // The request's data equals the list as sent, field for field.
  EXPECT_EQ(sent[0].data, json::parse(list));
  EXPECT_EQ(area().Count(), 1u) << "the staging area is not touched";
  auto entries = audit();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].operation, "configure");
  EXPECT_TRUE(entries[0].success);
  EXPECT_TRUE(entries[0].path.empty());

  // An unknown op is not checked locally; it reaches the router, whose 400 becomes a 502 with the
  // "configure failed: " prefix.
  a = call(handleConfigure, R"([{"op":"bogus","path":["system"]}])");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(), "configure failed: VyOS API answered HTTP 400: 'bogus' is not a valid operation");
  entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_FALSE(entries[1].success);
  EXPECT_EQ(entries[1].error, "VyOS API answered HTTP 400: 'bogus' is not a valid operation");
}

TEST_F(ConfigHandlers, ConfigureRefusals) {
  struct Case {
    std::string body, error;
  };
  // Only the shape is checked before sending: a non-empty array whose items are objects. A single
  // object, a number item or a nested array is invalid JSON; an empty array or null is "no
  // operations".
  for (const auto& c : std::vector<Case>{
           {"[]", "no operations"},
           {"null", "no operations"},
           {"", "invalid JSON: "},
           {R"({"op":"set","path":["a"]})", "invalid JSON: "},
           {R"([{"op":"set","path":["a"]}, 1])", "invalid JSON: "},
           {R"([[]])", "invalid JSON: "},
       }) {
    expectRefusal(call(handleConfigure, c.body), c.error, c.body);
  }
  // A refused list reaches neither the router nor the audit.
  EXPECT_TRUE(router_->requests().empty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(ConfigHandlers, RollbackLoadsTheArchivedRevision) {
  struct Case {
    std::string body;
    int revision;
  };
  // No body, an empty object or a null revision all mean revision 1; 0 is accepted.
  for (const auto& c : std::vector<Case>{
           {"", 1}, {"{}", 1}, {R"({"revision": null})", 1}, {R"({"revision": 0})", 0}, {R"({"revision": 2})", 2}}) {
    router_->clearRequests();
    Answer a = call(handleRollback, c.body);
    // For example revision 2 becomes /config/archive/config.boot.2.gz.
    std::string file = "/config/archive/config.boot." + std::to_string(c.revision) + ".gz";
    ASSERT_EQ(a.status, 200) << c.body << " -> " << a.body;
    EXPECT_EQ(a.doc, json({{"file", file}, {"revision", c.revision}, {"success", true}}));
    // A rollback goes out as a load of that archive file on /config-file, not as a /configure
    // request.
    auto sent = requests("/config-file");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["op"], "load");
    EXPECT_EQ(sent[0].payload["file"], file);
    auto e = audit().back();
    EXPECT_EQ(e.operation, "rollback");
    // The rollback entry records the file it loaded as its path.
    EXPECT_EQ(e.path, std::vector<std::string>{file});
    EXPECT_TRUE(e.success);
  }
}

TEST_F(ConfigHandlers, RollbackRefusalsSendNothing) {
  struct Case {
    std::string body, error;
  };
  // A negative revision is refused by value, while a string or broken JSON is refused by the
  // reader.
  for (const auto& c : std::vector<Case>{
           {R"({"revision": -1})", "revision must be >= 0"},
           {"garbage", "invalid JSON: "},
           {R"({"revision": "3"})", "invalid JSON: "},
           {R"({"revision": 3)", "invalid JSON: "},
       }) {
    expectRefusal(call(handleRollback, c.body), c.error, c.body);
  }
  EXPECT_TRUE(router_->requests().empty());
  EXPECT_TRUE(audit().empty());
}

TEST_F(ConfigHandlers, FailedRollbackIsAuditedWithItsFile) {
  // The double has no archive for revision 99 and answers with a 400.
  Answer a = call(handleRollback, R"({"revision": 99})");
  EXPECT_EQ(a.status, 502);
  // The message names the revision and carries the router's text, trailing newline included.
  EXPECT_EQ(a.error(),
            "rollback to revision 99 failed: VyOS API answered HTTP 400: "
            "Failed to load file /config/archive/config.boot.99.gz: No such file\n");
  auto e = audit().back();
  EXPECT_EQ(e.operation, "rollback");
  // A failed rollback is still audited with the file it tried.
  EXPECT_EQ(e.path, std::vector<std::string>{"/config/archive/config.boot.99.gz"});
  EXPECT_FALSE(e.success);
}

TEST_F(ConfigHandlers, SaveNamesAFileOnlyWhenGiven) {
  struct Case {
    std::string body, file;
  };
  // Save never refuses a body: an empty body, garbage or a non-string file all save without naming
  // a file, and the answer's file is "".
  for (const auto& c : std::vector<Case>{{"", ""},
                                         {"garbage", ""},
                                         {R"({"file": 5})", ""},
                                         {R"({"file": "/config/backup.boot"})", "/config/backup.boot"}}) {
    router_->clearRequests();
    Answer a = call(handleConfigSave, c.body);
    ASSERT_EQ(a.status, 200) << c.body << " -> " << a.body;
    EXPECT_EQ(a.doc, json({{"file", c.file}, {"success", true}}));
    auto sent = requests("/config-file");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["op"], "save");
    // The file key is sent only when a file name was given.
    EXPECT_EQ(sent[0].payload.contains("file"), !c.file.empty()) << c.body;
    if (!c.file.empty()) {
      EXPECT_EQ(sent[0].payload["file"], c.file);
    }
    auto e = audit().back();
    EXPECT_EQ(e.operation, "save");
    EXPECT_TRUE(e.path.empty());
    EXPECT_TRUE(e.success);
  }
  // The three saves without a file leave a single entry under /config/config.boot.
  EXPECT_EQ(router_->savedFiles().count("/config/config.boot"), 1u);

  // A 500 from /config-file fails the save as 502 and is audited as failed.
  router_->addFault(qbtest::Fault::http500("/config-file"));
  Answer a = call(handleConfigSave);
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(a.error().starts_with("save failed: VyOS API answered HTTP 500")) << a.body;
  EXPECT_FALSE(audit().back().success);
}

TEST_F(ConfigHandlers, LoadSendsTheFileUnchanged) {
  // Saving first puts the file in the double so the load below finds it; the leading space is part
  // of the name.
  ASSERT_EQ(call(handleConfigSave, R"({"file": " /config/spaced.boot"})").status, 200);
  router_->clearRequests();
  Answer a = call(handleConfigLoad, R"({"file": " /config/spaced.boot"})");
  ASSERT_EQ(a.status, 200) << a.body;
  // The name is kept as given, leading space and all, in the answer, the request and the audit
  // path.
  EXPECT_EQ(a.doc, json({{"file", " /config/spaced.boot"}, {"success", true}}));
  auto sent = requests("/config-file");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].payload["op"], "load");
  EXPECT_EQ(sent[0].payload["file"], " /config/spaced.boot");
  auto e = audit().back();
  EXPECT_EQ(e.operation, "config-load");
  EXPECT_EQ(e.path, std::vector<std::string>{" /config/spaced.boot"});
  EXPECT_TRUE(e.success);

  // Loading a file the double lacks gives its 400 text behind "load failed: " and a 502.
  a = call(handleConfigLoad, R"({"file": "/config/missing.boot"})");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error(),
            "load failed: VyOS API answered HTTP 400: Failed to load file /config/missing.boot: No such file\n");
  e = audit().back();
  // The failed load is audited with the file it tried.
  EXPECT_EQ(e.path, std::vector<std::string>{"/config/missing.boot"});
  EXPECT_FALSE(e.success);
}

TEST_F(ConfigHandlers, LoadRefusals) {
  for (const std::string body :
       {"", "garbage", "{}", R"({"file": null})", R"({"file": "  "})", R"({"file": 3})", R"({"file": "\t\n"})"}) {
    Answer a = call(handleConfigLoad, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.error(), "file is required") << body;
  }
  EXPECT_TRUE(router_->requests().empty());
  EXPECT_TRUE(audit().empty());
}

// ---- cache ---------------------------------------------------------------------------

TEST_F(ConfigHandlers, WritesDropCachedConfigurationAndWakeThePrimer) {
  struct Case {
    const char* name;
    Handler h;
    std::string body;
    bool fail;  // make the router call fail
    bool invalidates;
  };
  // Every change to the configuration, including a refused commit, a refused configure and a
  // refused load, marks the cache changed; a save and a confirm leave it.
  const std::vector<Case> cases = {
      {"commit", handleCommit, "", false, true},
      {"refused commit", handleCommit, "", true, true},
      {"windowed commit", handleCommit, R"({"confirm_minutes": 1})", false, true},
      {"configure", handleConfigure, R"([{"op":"set","path":["system","host-name","c"]}])", false, true},
      {"refused configure", handleConfigure, R"([{"op":"set","path":["system","host-name","c"]}])", true, true},
      {"rollback", handleRollback, "", false, true},
      {"refused load", handleConfigLoad, R"({"file": "/nope"})", true, true},
      {"save", handleConfigSave, "", false, false},
      {"confirm", handleCommitConfirm, "", false, false},
  };
  for (const auto& c : cases) {
    // Faults and any window from the previous case are cleared before each case.
    router_->clearFaults();
    router_->expirePending();
    area().Clear();
    stage(R"([{"op":"set","path":["system","host-name","cached"]}])");
    // Reading the configuration fills the client's cache, so a later read reaches the router only
    // if that cache was dropped.
    ASSERT_TRUE(client_->ShowConfig({"system"}).outcome() != VyOSOutcome::NoAnswer);
    // take() clears the changed flag, leaving only the handler call below to set it again.
    client_->configChanged().take();
    router_->clearRequests();
    // A fault with no path given is used for the cases that must fail.
    if (c.fail) router_->addFault(qbtest::Fault::http500());
    call(c.h, c.body);
    // Faults are cleared before the re-read so it can reach the router.
    router_->clearFaults();
    // take() reports whether the handler marked the configuration changed since the flag was last
    // cleared.
    EXPECT_EQ(client_->configChanged().take(), c.invalidates) << c.name;
    client_->ShowConfig({"system"}).IgnoreError();
    // A dropped cache sends exactly one /retrieve on the next read; a kept one answers from the
    // cache with none.
    EXPECT_EQ(requests("/retrieve").size(), c.invalidates ? 1u : 0u) << c.name;
  }
}

// ---- through the route table -------------------------------------------------------

class ConfigRoutes : public ConfigHandlers {
 protected:
  void SetUp() override {
    ConfigHandlers::SetUp();
    // Both tokens are written to the store that the role gate reads, before the route table is
    // built.
    ASSERT_TRUE(store_->Write([&](State& s) { s.tokens = {viewer_.record, operator_.record}; }).ok());
    // The route table gets the fixture's client, store and staging area, so the router double,
    // audit() and area() all see what routed calls do.
    handler_ = routeTable(qbtest::testRouteDeps(
                              {.gate = roleGate(store_), .client = client_, .store = store_, .staging = area_}))
                   .handler;
  }
  void TearDown() override { ConfigHandlers::TearDown(); }

  Answer send(const std::string& method, const std::string& target, const testing::TokenFixture& who,
              std::string body = "") {
    // Sends the request with the token's secret, so the gate resolves it to that token's role.
    return testing::sendAs(handler_, method, target, who.secret, std::move(body));
  }

  testing::LogCapture logs_;
  testing::TokenFixture viewer_ = testing::makeToken("viewer", RoleViewer);
  testing::TokenFixture operator_ = testing::makeToken("ops", RoleOperator);
  http::Handler handler_;
};

TEST_F(ConfigRoutes, StagedRoadWithConfirmWindow) {
  Answer a = send("POST", "/api/stage", operator_, R"([{"op":"set","path":["system","host-name","edge7"]}])");
  ASSERT_EQ(a.status, 200) << a.body;
  // A viewer may read the staged view but is refused staging with 403.
  EXPECT_EQ(send("POST", "/api/stage", viewer_, R"([{"op":"set","path":["x"]}])").status, 403);
  a = send("GET", "/api/staged", viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["commands"], json({"set system host-name edge7"}));

  a = send("POST", "/api/commit", operator_, R"({"confirm_minutes": 1})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["awaiting_confirm"], true);
  EXPECT_TRUE(router_->pendingConfirm());
  a = send("POST", "/api/commit/confirm", operator_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(router_->pendingConfirm());
  EXPECT_EQ(send("GET", "/api/staged", viewer_).doc["count"], 0);

  auto entries = audit();
  ASSERT_EQ(entries.size(), 3u);
  // The refused stage is the first entry, named after its method and target.
  EXPECT_EQ(entries[0].operation, "denied POST /api/stage");
  // Entries 1 and 2 carry the operator token's actor, role and address.
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(entries[i].actor, "token:ops");
    EXPECT_EQ(entries[i].role, "operator");
    EXPECT_EQ(entries[i].remoteIP, "127.0.0.1");
    EXPECT_TRUE(entries[i].success);
  }
  EXPECT_EQ(entries[1].operation, "commit");
  EXPECT_EQ(entries[2].operation, "commit-confirm");
}

TEST_F(ConfigRoutes, ImmediateRoadAuditsOneEntryPerRouterCall) {
  struct Step {
    std::string target, body;
    int status;
    std::string operation;
    std::vector<std::string> path;
    bool success;
  };
  // Every router call adds one entry, failed ones included; the refused rollback, the removal from
  // an empty area and the discard make no router call and add none, shown by an empty operation.
  const std::vector<Step> steps = {
      {"/api/configure", R"([{"op":"set","path":["system","host-name","edge8"]}])", 200, "configure", {}, true},
      {"/api/config/save", R"({"file":"/config/edge8.boot"})", 200, "save", {}, true},
      {"/api/rollback", R"({"revision": 1})", 200, "rollback", {"/config/archive/config.boot.1.gz"}, true},
      {"/api/config/load", R"({"file":"/config/edge8.boot"})", 200, "config-load", {"/config/edge8.boot"}, true},
      {"/api/config/load", R"({"file":"/config/none.boot"})", 502, "config-load", {"/config/none.boot"}, false},
      {"/api/rollback", R"({"revision": -2})", 400, "", {}, false},
      {"/api/stage/remove", R"({})", 400, "", {}, false},
      {"/api/discard", "", 200, "", {}, false},
  };
  // The number of entries expected so far, raised only by steps that reach the router.
  size_t audited = 0;
  for (const auto& s : steps) {
    Answer a = send("POST", s.target, operator_, s.body);
    EXPECT_EQ(a.status, s.status) << s.target << " " << s.body << " -> " << a.body;
    auto entries = audit();
    if (s.operation.empty()) {
      EXPECT_EQ(entries.size(), audited) << s.target << ": not audited";
      continue;
    }
    ASSERT_EQ(entries.size(), ++audited) << s.target;
    const auto& e = entries.back();
    EXPECT_EQ(e.operation, s.operation);
    EXPECT_EQ(e.actor, "token:ops");
    EXPECT_EQ(e.path, s.path) << s.target;
    EXPECT_EQ(e.success, s.success) << s.target;
    // The error is empty exactly when the step succeeded.
    EXPECT_EQ(e.error.empty(), s.success) << s.target;
    EXPECT_TRUE(e.commands.empty());
  }
  // The load of the file saved after configure comes after the rollback, so edge8 in the final
  // configuration shows the saved file was loaded back.
  EXPECT_NE(routerCommands().find("host-name 'edge8'"), std::string::npos) << "the saved file was loaded back";
}

// The staged road over HTTP, through the real server and the whole
// middleware chain.
class ConfigOnTheWire : public ConfigRoutes {
 protected:
  void SetUp() override {
    ConfigRoutes::SetUp();
    http::ServerConfig cfg;
    // Port 0 lets the system pick a free port, read back later through port().
    cfg.addr = "127.0.0.1:0";
    server_ = std::make_unique<http::Server>(cfg, handler_);
    server_->listen();
    // serve() runs on its own thread so the test thread can make the requests.
    serving_ = std::thread([this] { server_->serve(); });
  }
  void TearDown() override {
    // The server is shut down and its thread joined before the router double is stopped by the
    // parent TearDown.
    server_->shutdown(std::chrono::steady_clock::now() + 5s);
    serving_.join();
    ConfigRoutes::TearDown();
  }

  Answer overHTTP(const std::string& target, const testing::TokenFixture& who, const std::string& body,
                  const char* method = "POST") {
    Answer a;
    CURL* c = curl_easy_init();
    // The URL uses the port the server actually bound.
    std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    std::string auth = "Authorization: Bearer " + who.secret;
    curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // An empty proxy keeps proxy settings from the environment away from these loopback requests.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // NOSIGNAL stops libcurl from using signals for its timeouts, which matters with several
    // threads running.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // Only POST sets a body; other methods fall back to libcurl's default GET.
    if (std::string(method) == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // The unary + turns the captureless lambda into the plain function pointer the C API needs;
    // returning size * n tells libcurl every byte was taken.
    curl_easy_setopt(
        c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* out) {
          static_cast<std::string*>(out)->append(p, size * n);
          return size * n;
        });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
    // A transfer failure is reported here and leaves status 0.
    EXPECT_EQ(curl_easy_perform(c), CURLE_OK) << target;
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    a.status = static_cast<int>(status);
    // Parsing without exceptions means a body that is not JSON leaves doc discarded instead of
    // throwing.
    a.doc = json::parse(a.body, nullptr, false);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return a;
  }

  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(ConfigOnTheWire, StageCommitWithWindowAndConfirm) {
  Answer a = overHTTP("/api/stage", operator_,
                      R"([{"op":"set","path":["interfaces","ethernet","eth1","description","WAN uplink"]}])");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["commands"], json({"set interfaces ethernet eth1 description 'WAN uplink'"}));
  // The JSON escape \n arrives as a real newline in the path, which staging refuses.
  a = overHTTP("/api/stage", operator_, R"([{"op":"set","path":["system","a\nb"]}])");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.error(), "op 0 has a control character in its path");
  // A viewer may read the staged view over HTTP too.
  a = overHTTP("/api/staged", viewer_, "", "GET");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["count"], 1);

  a = overHTTP("/api/commit", operator_, R"({"confirm_minutes": 3})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc, json::parse(R"({"awaiting_confirm":true,"committed":1,"confirm_minutes":3,"success":true})"));
  EXPECT_TRUE(router_->pendingConfirm());
  // The empty body posted here is still a POST, which is what the confirm route expects.
  a = overHTTP("/api/commit/confirm", operator_, "");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(router_->pendingConfirm());

  auto sent = requests("/configure");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload["confirm_time"], 3);
  // The confirm is the second /configure request, carrying op "confirm".
  EXPECT_EQ(sent[1].data["op"], "confirm");
  auto entries = audit();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].operation, "commit");
  EXPECT_EQ(entries[1].operation, "commit-confirm");
  // The actor and the address without its port come through the real server and middleware the
  // same way as with direct routing.
  EXPECT_EQ(entries[1].actor, "token:ops");
  EXPECT_EQ(entries[1].remoteIP, "127.0.0.1");
}

// Without a store the change still reaches the router; its entry is logged
// as not written.
TEST_F(ConfigHandlers, WithoutAStoreTheChangeIsMadeAndTheMissingEntryLogged) {
  // The capture is in place before the handler runs, so the failed audit write is recorded.
  testing::LogCapture logs;
  http::Request r;
  r.method = "POST";
  r.body = R"([{"op":"set","path":["system","host-name","c"]}])";
  r.remoteAddr = "127.0.0.1:40000";
  // Calling the handler directly with a null store is what makes the audit write fail while the
  // router call goes ahead.
  Answer a = testing::answerOf([&](http::ResponseWriter& w,
                                   http::Request& q) { handleConfigure(*client_, nullptr, nullptr, w, q); },
                               std::move(r));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(requests("/configure").size(), 1u);
  auto lines = logs.withMessage("audit write failed");
  ASSERT_EQ(lines.size(), 1u);
  // The log line carries the reason and the operation that was not audited.
  EXPECT_NE(lines[0].find("err=\"no state store\" operation=configure"), std::string::npos) << lines[0];
  // Nothing reaches the fixture's store, which the handler was never given.
  EXPECT_TRUE(audit().empty());
}

TEST_F(ConfigHandlers, ConcurrentCommitsSendEachOpOnceInStagingOrder) {
  std::string body = "[";
  for (int i = 0; i < 100; ++i)
    body += std::string(i ? "," : "") + R"({"op":"set","path":["system","name-server","192.0.2.)" + std::to_string(i) +
            R"("]})";
  stage(body + "]");
  std::vector<std::string> staged = area().RenderCLI();
  // Delaying /configure holds the first commit's request open, giving the other two time to arrive
  // while it runs.
  router_->addFault(qbtest::Fault::delay(200, "/configure"));
  std::vector<Answer> answers(3);
  std::vector<std::thread> committers;
  // Each thread writes only its own Answer, so the results need no lock.
  for (auto& a : answers) committers.emplace_back([this, &a] { a = call(handleCommit); });
  for (auto& t : committers) t.join();

  int ok = 0;
  for (const auto& a : answers) {
    if (a.status == 200) {
      ++ok;
      EXPECT_EQ(a.doc["committed"], 100);
    } else {
      EXPECT_EQ(a.error(), "no staged changes") << a.body;
    }
  }
  // Exactly one commit takes all 100 ops; the others find the area empty.
  EXPECT_EQ(ok, 1);
  auto sent = requests("/configure");
  ASSERT_EQ(sent.size(), 1u);
  std::vector<std::string> lines;
  for (const auto& op : sent[0].data)
    lines.push_back(renderOp(op["op"].get<std::string>(), op["path"].get<std::vector<std::string>>()));
  EXPECT_EQ(lines, staged);
  EXPECT_EQ(area().Count(), 0u);
}

TEST_F(ConfigHandlers, ASetAndItsDeleteCommittedAtOnceEndDeleted) {
  // Only the first /configure is delayed, so the set is still in flight while the delete is staged
  // and committed.
  router_->addFault(qbtest::Fault::delay(300, "/configure", 1));
  stage(R"([{"op":"set","path":["system","name-server","192.0.2.9"]}])");
  Answer first, second;
  std::thread a([&] { first = call(handleCommit); });
  // The delete is staged only once the set's request has reached the router.
  ASSERT_TRUE(router_->waitForRequests(1, 5s));
  stage(R"([{"op":"delete","path":["system","name-server","192.0.2.9"]}])");
  std::thread b([&] { second = call(handleCommit); });
  a.join();
  b.join();
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(second.status, 200) << second.body;
  auto sent = requests("/configure");
  ASSERT_EQ(sent.size(), 2u);
  // The set reaches the router before the delete, so the second commit's request waits for the
  // first.
  EXPECT_EQ(sent[0].data[0]["op"], "set");
  EXPECT_EQ(sent[1].data[0]["op"], "delete");
  // With the delete applied last, the address is gone from the router's configuration.
  EXPECT_EQ(routerCommands().find("192.0.2.9"), std::string::npos);
  EXPECT_EQ(area().Count(), 0u);
}

TEST_F(ConfigHandlers, AConfirmWindowThatRunsOutDropsTheCachedConfiguration) {
  // A client whose cache runs on a clock the test moves.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  VyOSClientSettings s;
  // The cache's clock reads the atomic as whole seconds, so adding to it moves time without
  // waiting.
  s.now = [now] { return readCache::Clock::time_point(std::chrono::seconds(now->load())); };
  auto client = newVyosClient(router_->url(), router_->options().key, s);
  // Replacing client_ makes the handlers work through this client, whose cache is the one being
  // observed.
  client_ = client;
  // Counts configuration reads that reached the router since the last clearRequests.
  auto retrieves = [&] { return requests("/retrieve").size(); };

  struct Case {
    bool confirm;
    size_t fetchesAfterWindow;  // configuration reads that reach the router
  };
  // Unconfirmed, the window runs out and the next read must fetch again; confirmed, the cached
  // configuration stays good.
  for (const Case c : {Case{false, 1}, Case{true, 0}}) {
    router_->clearRequests();
    stage(R"([{"op":"set","path":["system","host-name","edge7"]}])");
    // Opens a 2-minute window, so the window ends 120 seconds after the commit on the test's
    // clock.
    ASSERT_EQ(call(handleCommit, R"({"confirm_minutes": 2})").status, 200);
    if (c.confirm) {
      ASSERT_EQ(call(handleCommitConfirm).status, 200);
    }
    ASSERT_TRUE(client->ShowConfig({"system"}).outcome() != VyOSOutcome::NoAnswer);
    // The second read is answered from the cache, so only one retrieve reaches the router.
    ASSERT_TRUE(client->ShowConfig({"system"}).outcome() != VyOSOutcome::NoAnswer);
    EXPECT_EQ(retrieves(), 1u);
    // The client sees the window as open until it is confirmed.
    EXPECT_EQ(client->confirmWindowOpen(), !c.confirm);
    // expirePending stands for the router rolling back when the window runs out unconfirmed; the
    // clock is then moved 121 seconds, one past the 120-second window.
    if (!c.confirm) router_->expirePending();
    *now += 121;
    ASSERT_TRUE(client->ShowConfig({"system"}).outcome() != VyOSOutcome::NoAnswer);
    // After the window only the unconfirmed case fetches again, so running out drops the cache and
    // a confirm does not.
    EXPECT_EQ(retrieves(), 1 + c.fetchesAfterWindow) << (c.confirm ? "confirmed" : "ran out");
    // Once the window's time has passed, the client no longer counts it as open in either case.
    EXPECT_FALSE(client->confirmWindowOpen());
  }
}

}  // namespace
}  // namespace qb
