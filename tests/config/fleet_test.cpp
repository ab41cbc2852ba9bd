// The fleet of further routers against router doubles on loopback ports: the
// fleet file, the status overview with a router down and one hanging, the
// routers' separate caches, the four routes with their levels, answers and
// 404s, the audit of a configure, refusals, masking, and what never shows.
#include "config/fleet.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/agent_process.hpp"
#include "core/file_support.hpp"
#include "core/http/frame_support.hpp"
#include "identity/identity_support.hpp"
#include "route_support.hpp"
#include "core/vyos/cache.hpp"
#include "identity/authhttp.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "agent/routes.hpp"
#include "core/state/store.hpp"
#include "core/vyos/client.hpp"
#include "router_double/router_double.hpp"
#include "support/router.hpp"
#include "support/route_deps.hpp"

namespace qb {
namespace {

using namespace std::chrono_literals;

// A loopback port where nothing listens (bound once, then closed).
int closedLoopbackPort() {
  qbtest::RouterDouble d;
  d.start();
  int port = d.port();
  d.stop();
  return port;
}

// Short probes, so that a hanging router costs the tests little.
FleetSettings testSettings() {
  FleetSettings s;
  s.client = VyOSClientSettings{};
  s.probeTimeout = 300ms;
  s.statusBudget = 20s;
  return s;
}

std::string fleetFile(const std::vector<FleetRouter>& routers) {
  json list = json::array();
  for (const auto& r : routers) list.push_back({{"id", r.id}, {"label", r.label}, {"url", r.url}, {"key", r.key}});
  return json{{"routers", list}}.dump();
}

std::shared_ptr<Fleet> loadFrom(const qbtest::ScratchDir& dir, std::string_view text,
                                FleetSettings settings = testSettings()) {
  std::string path = dir.file("fleet.json");
  qbtest::spit(path, text);
  return LoadFleet(path, std::move(settings));
}

// ---- the fleet file ---------------------------------------------------------

TEST(FleetFile, LoadsOrRefusesWithTheFirstFault) {
  struct Case {
    std::string text;
    std::string error;             // empty: loads
    std::vector<std::string> ids;  // when it loads
  };
  const std::vector<Case> cases = {
      {R"({"routers": []})", "fleet config has no routers", {}},
      {R"({})", "fleet config has no routers", {}},
      {R"(null)", "fleet config has no routers", {}},
      {R"({"routers": [{"id": "  "}]})", "a fleet router entry has no id", {}},
      {R"({"routers": [{"label": "no id"}]})", "a fleet router entry has no id", {}},
      {R"({"routers": [{"id": "a"}, {"id": "b"}, {"id": "a"}]})", "duplicate router id \"a\" in fleet config", {}},
      {R"({"routers": [{"id": "a"}, {"id": "a "}]})", "", {"a", "a "}},
      {R"({"Routers": [{"ID": "x", "Label": "X", "extra": 1}], "more": true})", "", {"x"}},
      {R"({"routers": [{"id": 1}]})", "parse fleet config: routers[0].id: expected a string, found an integer", {}},
      {R"({"routers": {"id": "a"}})", "parse fleet config: routers: expected a list, found an object", {}},
      {R"([])", "parse fleet config: expected an object, found a list", {}},
      {R"({"routers": [{"id": "a"}]} x)", "parse fleet config: ", {}},
  };
  qbtest::ScratchDir dir;
  for (const auto& c : cases) {
    try {
      auto fleet = loadFrom(dir, c.text);
      EXPECT_TRUE(c.error.empty()) << c.text << " loaded";
      EXPECT_EQ(fleet->IDs(), c.ids) << c.text;
    } catch (const std::runtime_error& e) {
      std::string got = e.what();
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << c.text << " -> " << got;
      } else {
        EXPECT_EQ(got, c.error) << c.text;
      }
    }
  }
}

TEST(FleetFile, MissingFileAndBrokenTextNeverQuoteTheFile) {
  qbtest::ScratchDir dir;
  try {
    LoadFleet(dir.file("absent.json"), testSettings());
    ADD_FAILURE() << "loaded a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("read fleet config: ")) << e.what();
  }
  // A key cut off in the middle, and one with a raw line feed in it.
  for (std::string text : {std::string(R"({"routers": [{"id": "a", "key": "s3cr3t-k3y-value)"),
                           std::string("{\"routers\": [{\"id\": \"a\", \"key\": \"s3cr3t\nk3y\"}]}")}) {
    try {
      loadFrom(dir, text);
      ADD_FAILURE() << "loaded " << text;
    } catch (const std::runtime_error& e) {
      std::string got = e.what();
      EXPECT_TRUE(got.starts_with("parse fleet config: ")) << got;
      EXPECT_EQ(got.find("s3cr3t"), std::string::npos) << got;
      EXPECT_EQ(got.find("k3y"), std::string::npos) << got;
    }
  }
}

TEST(FleetFile, TrimsURLsLogsTheCountAndKeepsIDsAsWritten) {
  qbtest::ScratchDir dir;
  testing::LogCapture logs;
  auto fleet = loadFrom(dir, fleetFile({{" edge ", "Edge", "http://127.0.0.1:9///", "k"},
                                        {"core", "", "http://ops:pw@127.0.0.1:9/", "k"}}));
  EXPECT_EQ(fleet->IDs(), (std::vector<std::string>{" edge ", "core"}));
  ASSERT_TRUE(fleet->Get(" edge "));
  EXPECT_FALSE(fleet->Get("edge"));
  EXPECT_EQ(fleet->Get(" edge ")->baseURL(), "http://127.0.0.1:9");
  EXPECT_EQ(logs.withMessage("\"loaded fleet: 2 router(s)\"").size(), 1u);
}

TEST(FleetURL, LosesItsUserinfoOnly) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"https://ops:pw@10.0.0.1:8443", "https://10.0.0.1:8443"},
           {"https://ops@router", "https://router"},
           {"https://a:b@c@router/api?x=1@y", "https://router/api?x=1@y"},
           {"https://router/p@th", "https://router/p@th"},
           {"http://[::1]:80", "http://[::1]:80"},
           {"ops:pw@router", "router"},
           {"", ""},
       }) {
    EXPECT_EQ(withoutUserinfo(c.in), c.out) << c.in;
  }
}

TEST(BoundedProbes, NeverMoreThanTheLimitAtOnceAndEachOnce) {
  struct Case {
    size_t n, limit;
  };
  for (const auto& c : std::vector<Case>{{10, 3}, {3, 16}, {5, 0}, {0, 4}}) {
    std::atomic<int> inFlight{0}, most{0};
    std::vector<std::atomic<int>> calls(c.n);
    forEachBounded(c.n, c.limit, [&](size_t i) {
      int now = ++inFlight;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(2ms);  // real time: holds the slot so that the calls overlap
      ++calls[i];
      --inFlight;
    });
    EXPECT_LE(most.load(), static_cast<int>(std::max<size_t>(c.limit, 1))) << c.n << "/" << c.limit;
    for (size_t i = 0; i < c.n; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  }
}

// ---- three routers: fine, down, hanging ----------------------------------------

class FleetRouters : public ::testing::Test {
 protected:
  void SetUp() override {
    fine_ = start("fine-key-4b1d");
    slow_ = start("slow-key-77aa");
    slow_->addFault(qbtest::Fault::delay(20000, "/show"));
    downURL_ = "http://127.0.0.1:" + std::to_string(closedLoopbackPort());
    routers_ = {{"fine", "Fine one", "http://ops:pw-9c1e@127.0.0.1:" + std::to_string(fine_->port()) + "/",
                 "fine-key-4b1d"},
                {"down", "Down one", downURL_, "down-key-0f0f"},
                {"slow", "Slow one", slow_->url(), "slow-key-77aa"}};
    fleet_ = loadFrom(dir_, fleetFile(routers_), settings());
  }

  virtual FleetSettings settings() { return testSettings(); }

  std::unique_ptr<qbtest::RouterDouble> start(const std::string& key) {
    qbtest::RouterDoubleOptions o;
    o.key = key;
    return qbtest::startRouterDouble(o);
  }

  qbtest::ScratchDir dir_;
  std::unique_ptr<qbtest::RouterDouble> fine_, slow_;
  std::string downURL_;
  std::vector<FleetRouter> routers_;
  std::shared_ptr<Fleet> fleet_;
};

TEST_F(FleetRouters, StatusListsEveryRouterInFileOrderWhileOneHangs) {
  std::vector<FleetStatus> list = fleet_->StatusAll();
  ASSERT_EQ(list.size(), 3u);

  EXPECT_EQ(list[0].id, "fine");
  EXPECT_EQ(list[0].label, "Fine one");
  EXPECT_EQ(list[0].url, "http://127.0.0.1:" + std::to_string(fine_->port()));
  EXPECT_TRUE(list[0].online) << list[0].error;
  EXPECT_EQ(list[0].version, fine_->show({"version"}).value());
  EXPECT_EQ(list[0].error, "");

  EXPECT_EQ(list[1].id, "down");
  EXPECT_EQ(list[1].url, downURL_);
  EXPECT_FALSE(list[1].online);
  EXPECT_TRUE(list[1].error.starts_with("POST /show: ")) << list[1].error;

  EXPECT_EQ(list[2].id, "slow");
  EXPECT_FALSE(list[2].online);
  EXPECT_NE(list[2].error.find("timed out"), std::string::npos) << list[2].error;

  // The answer's form: version only when online, error only when not.
  ordered_json j = list[1];
  EXPECT_EQ(j.dump(),
            (ordered_json{
                 {"id", "down"}, {"label", "Down one"}, {"url", downURL_}, {"online", false}, {"error", list[1].error}})
                .dump());
  EXPECT_FALSE(ordered_json(list[0]).contains("error"));
}

TEST_F(FleetRouters, ARefusedProbeShowsTheRoutersText) {
  fine_->addFault(qbtest::Fault::refuse("show is busy", "/show"));
  FleetStatus s = fleet_->StatusAll()[0];
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.error, "show is busy");
}

class FleetBudget : public FleetRouters {
 protected:
  FleetSettings settings() override {
    FleetSettings s = testSettings();
    s.maxProbes = 1;
    s.statusBudget = 200ms;  // shorter than the probe time-out: spent while the hanging router is probed
    return s;
  }
};

TEST_F(FleetBudget, RoutersWhoseTurnComesAfterTheBudgetAreNotAsked) {
  // One probe at a time, in file order: with the hanging router first, the
  // budget is gone before the others' turn.
  std::vector<FleetRouter> reordered{routers_[2], routers_[0], routers_[1]};
  auto fleet = loadFrom(dir_, fleetFile(reordered), settings());
  fine_->clearRequests();
  auto list = fleet->StatusAll();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "slow");
  EXPECT_NE(list[0].error, kFleetNotProbed);
  EXPECT_EQ(list[1].error, kFleetNotProbed);
  EXPECT_EQ(list[2].error, kFleetNotProbed);
  EXPECT_FALSE(list[1].online);
  EXPECT_TRUE(fine_->requests().empty()) << "a router past the budget was asked";
}

TEST_F(FleetRouters, EachRouterKeepsItsOwnCache) {
  auto other = start("other-key-1234");
  other->setShow({"version"}, "Version: VyOS other\n");
  auto fleet = loadFrom(dir_, fleetFile({routers_[0], {"other", "", other->url(), "other-key-1234"}}));
  auto fine = fleet->Get("fine");
  auto second = fleet->Get("other");
  ASSERT_TRUE(fine && second);

  // The probes fill each router's own "show version" entry, which the
  // version reads then answer from.
  fleet->StatusAll();
  fine_->clearRequests();
  other->clearRequests();
  EXPECT_EQ(fine->Show({"version"})->Data, fine_->show({"version"}).value());
  EXPECT_EQ(second->Show({"version"})->Data, "Version: VyOS other\n");
  EXPECT_TRUE(fine_->requests().empty());
  EXPECT_TRUE(other->requests().empty());

  // A write to one router drops that router's configuration entries only.
  ASSERT_TRUE(fine->ShowConfig({"system"}).outcome() != VyOSOutcome::NoAnswer);
  ASSERT_TRUE(second->ShowConfig({"system"}).outcome() != VyOSOutcome::NoAnswer);
  ordered_json ops = ordered_json::parse(R"([{"op":"set","path":["system","host-name","edge9"]}])");
  ASSERT_TRUE(fine->Configure(ops).outcome() != VyOSOutcome::NoAnswer);
  EXPECT_FALSE(fine->cache().contains(cacheKey(kKindConfig, {"system"})));
  EXPECT_TRUE(second->cache().contains(cacheKey(kKindConfig, {"system"})));
  EXPECT_EQ(second->ShowConfig({"system", "host-name"})->Data, json({{"host-name", "vyos-lab"}}));
  EXPECT_EQ(fine->ShowConfig({"system", "host-name"})->Data, json({{"host-name", "edge9"}}));
  // Each router got its own key and nobody else's.
  for (const auto& q : fine_->requests()) EXPECT_EQ(q.key, "fine-key-4b1d");
  for (const auto& q : other->requests()) EXPECT_EQ(q.key, "other-key-1234");
}

// ---- the routes ------------------------------------------------------------------

using testing::Answer;

class FleetRoutes : public FleetRouters {
 protected:
  void SetUp() override {
    FleetRouters::SetUp();
    store_ = OpenStore(storeDir_.path());
    ASSERT_TRUE(store_->Write([&](State& s) { s.tokens = {viewer_.record, operator_.record, admin_.record}; }).ok());
    handler_ = routeTable(qbtest::testRouteDeps({.gate = roleGate(store_), .fleet = fleet_, .store = store_})).handler;
  }

  Answer send(const std::string& method, const std::string& target, const testing::TokenFixture& who,
              std::string body = "") {
    return testing::sendAs(handler_, method, target, who.secret, std::move(body));
  }

  std::vector<AuditEntry> audit() const {
    auto newestFirst = store_->RecentAudit(0);
    return {newestFirst.rbegin(), newestFirst.rend()};
  }

  qbtest::ScratchDir storeDir_;
  std::shared_ptr<Store> store_;
  testing::TokenFixture viewer_ = testing::makeToken("viewer", RoleViewer);
  testing::TokenFixture operator_ = testing::makeToken("ops", RoleOperator);
  testing::TokenFixture admin_ = testing::makeToken("root", RoleAdmin);
  http::Handler handler_;
};

TEST_F(FleetRoutes, AnswersAndLevels) {
  const std::string op = R"([{"op":"set","path":["system","host-name","edge5"]}])";
  struct Case {
    std::string method, target;
    const testing::TokenFixture* who;
    std::string body;
    int status;
    std::string error;  // ending in ": " a prefix
  };
  const std::vector<Case> cases = {
      {"GET", "/api/fleet/nope/version", &viewer_, "", 404, "unknown router: nope"},
      {"GET", "/api/fleet/nope/config", &viewer_, "", 404, "unknown router: nope"},
      {"GET", "/api/fleet/fine/config?path=service/https%1Fapi", &viewer_, "", 400,
       "path words may not hold control characters"},
      {"POST", "/api/fleet/nope/configure", &operator_, op, 404, "unknown router: nope"},
      {"POST", "/api/fleet/fine/configure", &viewer_, op, 403, "this action requires the operator role"},
      {"POST", "/api/fleet/fine/configure", &operator_, "[]", 400, "no operations"},
      {"POST", "/api/fleet/fine/configure", &operator_, "null", 400, "no operations"},
      {"POST", "/api/fleet/fine/configure", &operator_, "{", 400, "invalid JSON: "},
      {"POST", "/api/fleet/fine/configure", &operator_, "[1]", 400, "invalid JSON: "},
      {"GET", "/api/fleet/down/version", &viewer_, "", 502, "vyos api: POST /show: "},
      {"GET", "/api/fleet/down/config", &viewer_, "", 502, "vyos api: POST /retrieve: "},
      {"POST", "/api/fleet/down/configure", &operator_, op, 502, "vyos configure: POST /configure: "},
      {"GET", "/api/fleet/fine/config?path=nothing/here", &viewer_, "", 502, "vyos api: VyOS API answered HTTP 400: "},
  };
  for (const auto& c : cases) {
    Answer a = send(c.method, c.target, *c.who, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << c.body << " -> " << a.body;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(a.error().starts_with(c.error)) << c.target << " -> " << a.body;
    } else {
      EXPECT_EQ(a.error(), c.error) << c.target;
    }
  }

  Answer a = send("GET", "/api/fleet/fine/version", viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc, fine_->show({"version"}).value());
  a = send("GET", "/api/fleet/fine/config?path=system/host-name", viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc, json({{"host-name", "vyos-lab"}}));
  a = send("GET", "/api/fleet", viewer_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["enabled"], true);
  ASSERT_EQ(a.doc["routers"].size(), 3u);
  EXPECT_EQ(a.doc["routers"][0]["online"], true);

  a = send("POST", "/api/fleet/fine/configure", operator_, op);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc, json({{"success", true}}));
  EXPECT_EQ(fine_->config()["system"]["host-name"], "edge5");
  EXPECT_EQ(send("GET", "/api/fleet/fine/config?path=system/host-name", viewer_).doc, json({{"host-name", "edge5"}}));
}

TEST_F(FleetRoutes, WithoutAFleetTheListSaysSoAndTheRestAre404) {
  handler_ = routeTable(qbtest::testRouteDeps({.gate = roleGate(store_), .store = store_})).handler;  // no fleet
  Answer a = send("GET", "/api/fleet", viewer_);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"j({"enabled":false,"note":"fleet mode not enabled (use --fleet-config)"})j"
                    "\n");
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/fleet/fine/version"},
                                                        {"GET", "/api/fleet/fine/config"},
                                                        {"POST", "/api/fleet/fine/configure"}}) {
    a = send(method, target, operator_, "[{}]");
    EXPECT_EQ(a.status, 404) << target;
    EXPECT_EQ(a.error(), "fleet mode not enabled") << target;
  }
}

TEST_F(FleetRoutes, RefusalsAreFailuresWithTheRoutersText) {
  fine_->addFault(qbtest::Fault::refuse("Configuration under specified path is empty\n", "/retrieve"));
  Answer a = send("GET", "/api/fleet/fine/config?path=system", viewer_);
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(a.error(), "vyos: Configuration under specified path is empty\n");

  fine_->addFault(qbtest::Fault::refuse("show is busy", "/show"));
  a = send("GET", "/api/fleet/fine/version", viewer_);
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.error(), "vyos: show is busy");

  fine_->addFault(qbtest::Fault::refuse("Set failed", "/configure"));
  a = send("POST", "/api/fleet/fine/configure", operator_, R"([{"op":"set","path":["system","host-name","x"]}])");
  EXPECT_EQ(a.status, 502) << a.body;
  EXPECT_EQ(a.error(), "vyos configure: Set failed");
}

TEST_F(FleetRoutes, ConfigureIsAuditedWithTheRouterAndTheNumberOfOperations) {
  const std::string two =
      R"([{"op":"set","path":["system","host-name","edge6"]},)"
      R"({"op":"set","path":["system","login","user","x","authentication","plaintext-password","hunter2"]}])";
  ASSERT_EQ(send("POST", "/api/fleet/fine/configure", operator_, two).status, 200);
  fine_->addFault(qbtest::Fault::refuse("Commit failed", "/configure"));
  ASSERT_EQ(send("POST", "/api/fleet/fine/configure", operator_, R"([{"op":"delete","path":["system"]}])").status, 502);
  ASSERT_EQ(send("POST", "/api/fleet/down/configure", operator_, two).status, 502);

  auto entries = audit();
  ASSERT_EQ(entries.size(), 3u);
  struct Want {
    std::string router, count;
    bool success;
    std::string error;  // ending in ": " a prefix
  };
  const std::vector<Want> want = {{"fine", "2 operations", true, ""},
                                  {"fine", "1 operation", false, "Commit failed"},
                                  {"down", "2 operations", false, "POST /configure: "}};
  for (size_t i = 0; i < want.size(); ++i) {
    const AuditEntry& e = entries[i];
    EXPECT_EQ(e.operation, "fleet-configure");
    EXPECT_EQ(e.actor, "token:ops");
    EXPECT_EQ(e.role, "operator");
    EXPECT_EQ(e.remoteIP, "127.0.0.1");
    EXPECT_EQ(e.path, std::vector<std::string>{want[i].router}) << i;
    EXPECT_EQ(e.commands, std::vector<std::string>{want[i].count}) << i;
    EXPECT_EQ(e.success, want[i].success) << i;
    if (want[i].error.ends_with(": ")) {
      EXPECT_TRUE(e.error.starts_with(want[i].error)) << e.error;
    } else {
      EXPECT_EQ(e.error, want[i].error) << i;
    }
  }
  std::string state = qbtest::slurp(storeDir_.file("state.json"));
  EXPECT_EQ(state.find("hunter2"), std::string::npos) << "an operation's value reached the audit";
  for (const auto& r : routers_) EXPECT_EQ(state.find(r.key), std::string::npos) << "a router key in the state file";
}

TEST_F(FleetRoutes, SecretsAreMaskedBelowAdmin) {
  const std::string target = "/api/fleet/fine/config?path=system/login";
  const std::string hash = fine_->config()["system"]["login"]["user"]["vyos"]["authentication"]["encrypted-password"];
  for (const auto* who : {&viewer_, &operator_}) {
    Answer a = send("GET", target, *who);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.doc["user"]["vyos"]["authentication"]["encrypted-password"], "********") << a.body;
    EXPECT_EQ(a.body.find(hash), std::string::npos);
  }
  Answer a = send("GET", target, admin_);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.doc["user"]["vyos"]["authentication"]["encrypted-password"], hash);
}

TEST_F(FleetRoutes, NoKeyAndNoURLPasswordInAnyAnswer) {
  std::vector<Answer> answers = {
      send("GET", "/api/fleet", admin_),
      send("GET", "/api/fleet/fine/version", admin_),
      send("GET", "/api/fleet/fine/config", admin_),
      send("POST", "/api/fleet/fine/configure", admin_, R"([{"op":"set","path":["system","host-name","e"]}])"),
      send("POST", "/api/fleet/down/configure", admin_, R"([{"op":"set","path":["system","host-name","e"]}])"),
      send("GET", "/api/audit", admin_),
  };
  for (const auto& a : answers) {
    for (const auto& r : routers_) EXPECT_EQ(a.body.find(r.key), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("pw-9c1e"), std::string::npos) << a.body;
  }
  // The userinfo still reaches the router, as its HTTP credentials.
  auto sent = fine_->requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].headers.contains("authorization"));
  EXPECT_EQ(answers[0].doc["routers"][0]["url"], "http://127.0.0.1:" + std::to_string(fine_->port()));
}

// ---- the agent with a fleet file ---------------------------------------------------

// One request to the agent with the bearer token; the status and the body.
std::pair<long, std::string> agentCall(const std::string& method, const std::string& url, const std::string& token,
                                       const std::string& body = "") {
  CURL* c = curl_easy_init();
  std::string out;
  std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* o) {
        static_cast<std::string*>(o)->append(p, size * n);
        return size * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return {status, out};
}

TEST(FleetAgent, ServesTheFleetWithoutEverShowingAKey) {
  qbtest::RouterDoubleOptions o;
  o.key = "agent-fine-key-5e5e";
  qbtest::RouterDouble fine(o);
  fine.start();
  const std::string downKey = "agent-down-key-6f6f";
  qbtest::ScratchDir dir;
  qbtest::spit(dir / "fleet.json",
               fleetFile({{"fine", "Fine", "http://ops:pw-3d3d@127.0.0.1:" + std::to_string(fine.port()), o.key},
                          {"down", "Down", "http://127.0.0.1:" + std::to_string(closedLoopbackPort()), downKey}}));
  const std::string token = "break-glass-" + std::string(24, 'z');
  std::string addr, why;
  auto agent = qbtest::startServing({"--demo", "--log-level", "debug", "--data-dir", dir / "data", "--fleet-config",
                                     dir / "fleet.json"},
                                    {{"QUILLBRACE_ADMIN_TOKEN", token}}, addr, why);
  ASSERT_TRUE(agent) << why;
  EXPECT_NE(agent->output().find("level=INFO msg=\"loaded fleet: 2 router(s)\"\n"), std::string::npos)
      << agent->output();
  EXPECT_NE(agent->output().find("level=INFO msg=\"fleet config loaded\" routers=2\n"), std::string::npos);

  const std::string base = "http://" + addr;
  const std::string op = R"([{"op":"set","path":["system","host-name","fleet1"]}])";
  std::vector<std::pair<long, std::string>> answers = {
      agentCall("GET", base + "/api/fleet", token),
      agentCall("GET", base + "/api/fleet/fine/version", token),
      agentCall("GET", base + "/api/fleet/fine/config", token),
      agentCall("POST", base + "/api/fleet/fine/configure", token, op),
      agentCall("POST", base + "/api/fleet/down/configure", token, op),
      agentCall("GET", base + "/api/audit", token),
  };
  const std::vector<long> statuses = {200, 200, 200, 200, 502, 200};
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].first, statuses[i]) << i << " " << answers[i].second;
    for (const std::string& secret : {o.key, downKey, std::string("pw-3d3d")}) {
      EXPECT_EQ(answers[i].second.find(secret), std::string::npos) << answers[i].second;
    }
  }
  EXPECT_NE(answers[5].second.find("\"fleet-configure\""), std::string::npos) << answers[5].second;
  EXPECT_EQ(fine.config()["system"]["host-name"], "fleet1");

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  for (const std::string& secret : {o.key, downKey, std::string("pw-3d3d")}) {
    EXPECT_EQ(agent->output().find(secret), std::string::npos) << agent->output();
  }
}

TEST(FleetAgent, ABadFleetFileStopsStartUp) {
  qbtest::ScratchDir dir;
  struct Case {
    std::string text, err;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"routers": []})", "err=\"fleet config has no routers\"\n"},
           {R"({"routers": [{"id": "a", "key": "cut-0ff-key)", "err=\"parse fleet config: "},
       }) {
    qbtest::spit(dir / "fleet.json", c.text);
    auto r = qbtest::runAgent(
        {"--demo", "--data-dir", dir / "data", "--addr", "127.0.0.1:0", "--fleet-config", dir / "fleet.json"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("level=ERROR msg=\"cannot load fleet config\" " + c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cut-0ff"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("msg=listening"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace qb
