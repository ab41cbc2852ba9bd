// Where the server runs handlers: inline on the I/O thread, or on the
// worker pool's local or router share, as the route table marks them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/base/blocking.hpp"
#include "core/http/frame_support.hpp"
#include "core/http/mux.hpp"
#include "core/http/security.hpp"
#include "core/http/server.hpp"
#include "agent/routes.hpp"
#include "core/vyos/client.hpp"
#include "identity/login_support.hpp"
#include "router_double/router_double.hpp"
#include "support/eventually.hpp"
#include "support/latch.hpp"
#include "support/route_deps.hpp"

using namespace std::chrono_literals;
using namespace qb;
using qb::testing::Creds;
using qb::testing::httpCall;
using qb::testing::Reply;
using Placement = http::Placement;

namespace {

using qbtest::eventually;

std::string placementName(Placement p) {
  switch (p) {
    case Placement::Local: return "Local";
    case Placement::Router: return "Router";
    case Placement::Inline: return "Inline";
    case Placement::InlineOrRouter: return "InlineOrRouter";
  }
  return "?";
}

// The "request" lines logged for a path.
size_t requestLines(const qb::testing::LogCapture& logs, const std::string& path) {
  size_t n = 0;
  for (const auto& l : logs.withMessage("request"))
    if (l.find(" path=" + path + " ") != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(RoutePlacement, TheTableMarksRouterCallsAndNonBlockingRoutes) {
  RouteSet table = routeTable(qbtest::testRouteDeps({.gate = [](Level, http::Handler h) { return h; }}));
  struct Case {
    const char* method;
    const char* target;
    Placement want;
  };
  const Case cases[] = {
      {"GET", "/health", Placement::Inline},
      {"HEAD", "/health", Placement::Inline},
      {"GET", "/api/auth/status", Placement::Inline},
      {"GET", "/api/version", Placement::InlineOrRouter},
      {"GET", "/api/config?path=system", Placement::InlineOrRouter},
      {"GET", "/api/config/commands", Placement::Router},
      {"GET", "/api/system", Placement::Router},
      {"GET", "/api/interfaces", Placement::Router},
      {"GET", "/api/stream", Placement::Router},
      {"GET", "/api/ids", Placement::Router},
      {"GET", "/api/apps/installed", Placement::Router},
      {"GET", "/api/fleet/r1/config", Placement::Router},
      {"POST", "/api/commit", Placement::Router},
      {"POST", "/api/configure", Placement::Router},
      {"POST", "/api/system/power", Placement::Router},
      {"GET", "/api/reconcile/file", Placement::Router},
      {"POST", "/api/auth/login", Placement::Local},
      {"GET", "/api/auth/me", Placement::Local},
      {"GET", "/api/admin/users", Placement::Local},
      {"PUT", "/api/admin/settings", Placement::Local},
      {"GET", "/api/audit", Placement::Local},
      {"GET", "/api/staged", Placement::Local},
      {"POST", "/api/stage", Placement::Local},
      {"GET", "/api/apps/catalog", Placement::Local},
      {"GET", "/api/interfaces/history", Placement::Local},
      {"GET", "/metrics", Placement::Local},
      // The router's own answers: 404, 405, redirects.
      {"GET", "/api/nothing-here", Placement::Inline},
      {"DELETE", "/health", Placement::Inline},
      {"GET", "/api//version", Placement::Inline},
  };
  for (const auto& c : cases) {
    auto req = qb::testing::makeRequest(c.method, c.target);
    EXPECT_EQ(placementName(table.placer(req).placement), placementName(c.want)) << c.method << " " << c.target;
  }
}

TEST(RoutePlacement, AnInlineRouteAnswersWhileEveryWorkerIsHeld) {
  std::atomic<int> held{0};
  qbtest::Latch release;
  auto mux = std::make_shared<http::ServeMux>();
  mux->handle("GET /hold", [&](http::ResponseWriter& w, http::Request&) {
    ++held;
    release.wait();
    w.write("held");
  });
  mux->handle(
      "GET /now", [](http::ResponseWriter& w, http::Request&) { w.write("now"); }, Placement::Inline);
  http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  cfg.maxWorkers = 2;
  cfg.maxRouterWorkers = 1;
  http::Server server(
      cfg, [mux](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); },
      [mux](http::Request& r) { return mux->placement(r); });
  server.listen();
  std::thread serving([&] { server.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  std::vector<std::thread> holders;
  std::vector<Reply> held_replies(3);
  for (int i = 0; i < 3; ++i)
    holders.emplace_back([&, i] { held_replies[i] = httpCall(base, "GET", "/hold", "", {}, {}); });
  ASSERT_TRUE(eventually([&] { return held == 2; }, 20s));  // the third waits in the queue
  Reply now = httpCall(base, "GET", "/now", "", {}, {});
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, "now");
  EXPECT_EQ(held, 2);
  release.open();
  for (auto& t : holders) t.join();
  for (const auto& r : held_replies) EXPECT_EQ(r.body, "held");
  server.shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
}

// An InlineOrRouter route runs once, where its probe placed it: on the
// router share when it finds nothing fresh (it waits for the share while
// that is held), here on the I/O thread when it does (it answers at once).
TEST(RoutePlacement, AnInlineOrRouterRouteRunsOnceWhereItsProbePlacedIt) {
  qb::testing::LogCapture logs;
  Metrics m;
  std::atomic<bool> fresh{false};
  std::atomic<int> runs{0}, here{0};
  std::atomic<bool> holding{false};
  qbtest::Latch release;
  auto mux = std::make_shared<http::ServeMux>();
  mux->handle(
      "GET /hold",
      [&](http::ResponseWriter& w, http::Request&) {
        holding = true;
        release.wait();
        w.write("held");
      },
      Placement::Router);
  mux->handle("GET /maybe",
              [&](http::ResponseWriter& w, http::Request&) {
                ++runs;
                if (blockingForbidden()) ++here;
                w.header().set("X-Run", "1");
                w.write("answered");
              },
              Placement::InlineOrRouter, {{}, [&](http::Request&) { return fresh.load(); }});
  http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  cfg.maxWorkers = 2;
  cfg.maxRouterWorkers = 1;
  http::Server server(cfg,
                      recoverPanics(securityHeaders(
                          observe([mux](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); }, m))),
                      [mux](http::Request& r) { return mux->admit(r); });
  server.listen();
  std::thread serving([&] { server.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  std::thread holder([&] { (void)httpCall(base, "GET", "/hold", "", {}, {}); });
  ASSERT_TRUE(eventually([&] { return holding.load(); }, 20s));
  // Fresh: answered here while the router share is held.
  fresh = true;
  Reply r = httpCall(base, "GET", "/maybe", "", {}, {});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "answered");
  EXPECT_EQ(r.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.headers.values("X-Run").size(), 1u);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(here.load(), 1);
  // Nothing fresh: the router share, which it waits for.
  fresh = false;
  Reply waited;
  std::thread waiting([&] { waited = httpCall(base, "GET", "/maybe", "", {}, {}); });
  std::this_thread::sleep_for(100ms);  // let a wrongly placed run show up
  EXPECT_EQ(runs.load(), 1);
  release.open();
  holder.join();
  waiting.join();
  EXPECT_EQ(waited.status, 200);
  EXPECT_EQ(waited.body, "answered");
  EXPECT_EQ(waited.headers.values("X-Run").size(), 1u);
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(here.load(), 1);
  EXPECT_EQ(requestLines(logs, "/maybe"), 2u);
  EXPECT_TRUE(logs.withMessage("panic serving request").empty());
  server.shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
  uint64_t counted = 0;
  for (const auto& [key, n] : m.snapshot().requests) counted += n;
  EXPECT_EQ(counted, 3u);  // the two of /maybe and the one of /hold
}

// A step that blocks, run where the admission promised that nothing does,
// breaks the thread rule loudly: a 500 and a log line naming the rule; the
// request runs once all the same.
TEST(RoutePlacement, ABlockingStepOnTheIOThreadIsABrokenRuleAnswered500) {
  qb::testing::LogCapture logs;
  std::atomic<int> runs{0};
  auto mux = std::make_shared<http::ServeMux>();
  mux->handle(
      "GET /wrong",
      [&](http::ResponseWriter& w, http::Request&) {
        ++runs;
        mayBlock();
        w.write("never");
      },
      Placement::Inline);
  http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  http::Server server(cfg, recoverPanics(securityHeaders(observe([mux](http::ResponseWriter& w, http::Request& r) {
                        mux->serve(w, r);
                      }))),
                      [mux](http::Request& r) { return mux->admit(r); });
  server.listen();
  std::thread serving([&] { server.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  Reply r = httpCall(base, "GET", "/wrong", "", {}, {});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(logs.withMessage("thread rule broken").size(), 1u);
  EXPECT_EQ(logs.withMessage("panic serving request").size(), 1u);
  server.shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
}

// The agent's own route table and middleware in front of a router double
// that stops answering op-mode reads, with a small pool.
class HungRouterTest : public qb::testing::AgentFixture {
 protected:
  void SetUp() override {
    serverConfig_.maxWorkers = 4;
    serverConfig_.maxRouterWorkers = 2;
    router_.start();
    client_ = newVyosClient(router_.url(), "test-key", VyOSClientSettings{});
    agentClient_ = client_;
    AgentFixture::SetUp();
  }
  void TearDown() override {
    router_.stop();  // ends the held answers
    for (auto& t : background_) t.join();
    AgentFixture::TearDown();
    client_->cache().waitForRefreshes();
  }

  qbtest::RouterDouble router_;
  std::shared_ptr<VyOSClient> client_;
  std::vector<std::thread> background_;
};

TEST_F(HungRouterTest, HeldRouterCallsStallNeitherHealthNorSignInNorCachedViews) {
  addUser("alice", RoleViewer, "correct horse battery");
  Creds viewer = addSession("alice", RoleViewer);
  Creds token = addToken("ci", RoleViewer);
  // A first read fills the cache while the router still answers.
  ASSERT_EQ(call("GET", "/api/config?path=system", "", viewer).status, 200);
  EXPECT_EQ(requestLines(logs_, "/api/config"), 1u);
  // A token's first use is written to the state: the admission places the
  // request on a worker, which answers it; it is recorded once.
  EXPECT_EQ(call("GET", "/api/config?path=system", "", token).status, 200);
  EXPECT_EQ(requestLines(logs_, "/api/config"), 2u);
  auto tokens = st().Read([](const State& s) { return s.tokens; });
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].lastUsed.isZero());
  const size_t before = router_.requests().size();

  router_.addFault(qbtest::Fault::delay(600000, "/show"));
  // Three views that each begin with a read of their own (misses of one key
  // would share a single router call): two hold the router share, the third
  // waits for it.
  for (const char* view : {"/api/system", "/api/neighbors", "/api/routes"})
    background_.emplace_back([this, viewer, view] { (void)call("GET", view, "", viewer); });
  ASSERT_TRUE(eventually([&] { return router_.requests().size() >= before + 2; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(100ms);  // real time: lets a wrongly placed third one show up

  EXPECT_EQ(call("GET", "/health").status, 200);
  EXPECT_EQ(call("GET", "/api/auth/status").status, 200);
  // A fresh cache entry answers a view on the I/O thread.
  EXPECT_EQ(call("GET", "/api/config?path=system", "", viewer).status, 200);
  EXPECT_EQ(requestLines(logs_, "/api/config"), 3u);
  // Sign-in hashes on a worker of the local share.
  EXPECT_TRUE(login("alice", "correct horse battery").has_value());
  EXPECT_EQ(call("GET", "/api/auth/me", "", viewer).status, 200);
  EXPECT_EQ(router_.requests().size(), before + 2);  // the third view still waits
}

namespace {

std::string whereName(http::Where w) {
  switch (w) {
    case http::Where::Here: return "Here";
    case http::Where::Local: return "Local";
    case http::Where::Router: return "Router";
  }
  return "?";
}

}  // namespace

// The admission phase over the role gate's check and the routes' placements
// and probes: where each kind of request runs, decided before any of it
// runs and without a trace in the store.
class AdmissionTable : public qb::testing::AgentFixture {};

TEST_F(AdmissionTable, EachRequestIsPlacedByItsGateAndItsRoute) {
  Creds viewer = addSession("vera", RoleViewer);
  Creds fresh = addToken("fresh", RoleViewer);  // never used: its use record is due
  Creds used = addToken("used", RoleViewer);
  (void)st().Write([](State& s) {
    for (auto& t : s.tokens)
      if (t.label == "used") t.lastUsed = RecordTime::now();
  });
  bool cached = false;
  http::ServeMux mux;
  auto route = [](http::ResponseWriter& w, http::Request&) { w.write("ok"); };
  auto gated = [&](const char* pattern, Role role, Placement where) {
    GatedRoute g = gateByRole(st(), "", role, route);
    mux.handle(pattern, g.handler, where, {g.check, [&cached](http::Request&) { return cached; }});
  };
  gated("GET /inline", RoleViewer, Placement::Inline);
  gated("GET /local", RoleViewer, Placement::Local);
  gated("GET /router", RoleViewer, Placement::Router);
  gated("GET /cached", RoleViewer, Placement::InlineOrRouter);
  gated("GET /operate", RoleOperator, Placement::Router);
  mux.handle("GET /open", route, Placement::Router);

  struct Case {
    const char* name;
    std::string target;
    Creds creds;
    bool cached;
    http::Where want;
    bool refusal;
  };
  const Creds anonymous, badToken{"", "", "not-a-token"};
  const Case cases[] = {
      {"anonymous", "/router", anonymous, false, http::Where::Here, true},
      {"bad token", "/router", badToken, false, http::Where::Here, true},
      {"viewer on an operator route", "/operate", viewer, false, http::Where::Local, true},
      {"token touch due, router route", "/router", fresh, false, http::Where::Router, false},
      {"token touch due, local route", "/local", fresh, false, http::Where::Local, false},
      {"token touch due, inline route", "/inline", fresh, false, http::Where::Local, false},
      {"token touch due, cached", "/cached", fresh, true, http::Where::Local, false},
      {"token touch due, not cached", "/cached", fresh, false, http::Where::Router, false},
      {"token used a moment ago, cached", "/cached", used, true, http::Where::Here, false},
      {"admitted, inline", "/inline", viewer, false, http::Where::Here, false},
      {"admitted, local", "/local", viewer, false, http::Where::Local, false},
      {"admitted, router", "/router", viewer, false, http::Where::Router, false},
      {"admitted, cached", "/cached", viewer, true, http::Where::Here, false},
      {"admitted, not cached", "/cached", viewer, false, http::Where::Router, false},
      {"no gate", "/open", anonymous, false, http::Where::Router, false},
      {"the router's own 404", "/nothing", anonymous, false, http::Where::Here, false},
  };
  const size_t audited = audit().size();
  for (const auto& c : cases) {
    auto r = qb::testing::makeRequest("GET", c.target);
    if (!c.creds.cookie.empty()) r.headers.add("Cookie", std::string(kSessionCookie) + "=" + c.creds.cookie);
    if (!c.creds.bearer.empty()) r.headers.add("Authorization", "Bearer " + c.creds.bearer);
    cached = c.cached;
    const http::Admission a = mux.admit(r);
    EXPECT_EQ(whereName(a.where), whereName(c.want)) << c.name;
    EXPECT_EQ(a.refusal, c.refusal) << c.name;
  }
  // Deciding wrote nothing: no use record, no audit entry.
  auto tokens = st().Read([](const State& s) { return s.tokens; });
  for (const auto& t : tokens) {
    if (t.label == "fresh") {
      EXPECT_TRUE(t.lastUsed.isZero());
    }
  }
  EXPECT_EQ(audit().size(), audited);
}

// The gate's run uses what its check found: it does not authenticate again
// (a token revoked between the decision and the run passes, as decided),
// and it performs the side effect the check saw due (the use record).
TEST_F(AdmissionTable, TheGateRunsOnWhatItsCheckFound) {
  Creds kept = addToken("kept", RoleViewer);
  Creds revoked = addToken("revoked", RoleViewer);
  http::ServeMux mux;
  int runs = 0;
  GatedRoute g = gateByRole(st(), "", RoleViewer, [&](http::ResponseWriter& w, http::Request&) {
    ++runs;
    w.write("ok");
  });
  mux.handle("GET /local", g.handler, Placement::Local, {g.check, {}});
  auto requestWith = [](const Creds& c) {
    auto r = qb::testing::makeRequest("GET", "/local");
    r.headers.add("Authorization", "Bearer " + c.bearer);
    return r;
  };
  auto r = requestWith(kept);
  EXPECT_EQ(whereName(mux.admit(r).where), "Local");
  auto gone = requestWith(revoked);
  EXPECT_EQ(whereName(mux.admit(gone).where), "Local");
  (void)st().Write([](State& s) { std::erase_if(s.tokens, [](const APIToken& t) { return t.label == "revoked"; }); });
  for (auto* req : {&r, &gone}) {
    http::RecordingWriter w;
    mux.serve(w, *req);
    EXPECT_EQ(w.status, 200);
  }
  EXPECT_EQ(runs, 2);
  auto tokens = st().Read([](const State& s) { return s.tokens; });
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].lastUsed.isZero());
  // Without a decision the gate authenticates itself: the revoked token fails.
  auto again = requestWith(revoked);
  http::RecordingWriter w;
  mux.serve(w, again);
  EXPECT_EQ(w.status, 401);
  EXPECT_EQ(runs, 2);
}
