#include "views/stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/agent_process.hpp"
#include "core/http/frame_support.hpp"
#include "core/base/json.hpp"
#include "core/http/security.hpp"
#include "core/http/server.hpp"
#include "core/base/text.hpp"
#include "core/vyos/client.hpp"
#include "identity/authhttp.hpp"
#include "identity/login_support.hpp"
#include "router_double/router_double.hpp"
#include "views/ws_client.hpp"
#include "support/eventually.hpp"

namespace qb::views {
namespace {

using namespace std::chrono_literals;
using qbtest::eventually;
using qbtest::Fault;
using qbtest::WsClient;

constexpr const char* kHTTP500 = "VyOS API answered HTTP 500: An internal error occured. Check the logs for details.";

// The stream served by the real HTTP server, reading from a router double.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { start(100ms); }
  void TearDown() override {
    if (server_) server_->shutdown(std::chrono::steady_clock::now() + 5s);
    if (serving_.joinable()) serving_.join();
  }

  void start(Duration interval, size_t limit = kMaxLiveStreams) {
    router_.start();
    client_ = newVyosClient(router_.url(), "test-key", VyOSClientSettings{});
    streams_ = std::make_unique<LiveStreams>(interval, limit);
    http::ServerConfig cfg;
    cfg.addr = "127.0.0.1:0";
    auto handler = [this](http::ResponseWriter& w, http::Request& r) { streams_->serve(*client_, w, r); };
    server_ = std::make_unique<http::Server>(cfg, observe(handler, metrics_));
    server_->listen();
    serving_ = std::thread([this] { server_->serve(); });
  }

  uint16_t port() const { return server_->port(); }

  size_t showInterfacesRequests() const {
    size_t n = 0;
    for (const auto& r : router_.requests())
      n += r.path == "/show" && r.payload.value("path", json::array()) == json({"interfaces"});
    return n;
  }

  qbtest::RouterDouble router_;
  std::shared_ptr<VyOSClient> client_;
  std::unique_ptr<LiveStreams> streams_;
  Metrics metrics_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

TEST_F(StreamTest, SendsTheInterfaceOverviewReadFreshForEveryFrame) {
  const std::string overview = router_.show({"interfaces"}).value();
  WsClient ws(port(), "/api/stream");
  ASSERT_EQ(ws.status(), 101);
  int64_t lastTs = 0;
  for (int i = 0; i < 3; ++i) {
    auto msg = ws.read();
    ASSERT_TRUE(msg) << "frame " << i;
    auto f = json::parse(*msg);
    EXPECT_EQ(f["type"], "interface_stats");
    EXPECT_EQ(f["data"], overview);
    EXPECT_EQ(f.size(), 3u) << *msg;
    ASSERT_TRUE(f["ts"].is_number_integer());
    EXPECT_GE(f["ts"].get<int64_t>(), lastTs);
    lastTs = f["ts"].get<int64_t>();
  }
  EXPECT_GE(showInterfacesRequests(), 3u);  // one router read per frame, none from the cache
  EXPECT_FALSE(client_->cache().contains(cacheKey(kKindShow, {"interfaces"})));
}

TEST_F(StreamTest, SendsFailureFramesWhileTheRouterFails) {
  struct Case {
    std::string name;
    Fault fault;
    std::string wantPrefix;
  };
  for (const auto& c : std::vector<Case>{
           {"refused", Fault::refuse("Invalid command", "/show"), "Invalid command"},
           {"internal error", Fault::http500("/show"), kHTTP500},
           {"unreachable", Fault::drop("/show"), "POST /show: "},
       }) {
    router_.clearFaults();
    router_.addFault(c.fault);
    WsClient ws(port(), "/api/stream");
    ASSERT_EQ(ws.status(), 101) << c.name;
    for (int i = 0; i < 2; ++i) {
      auto msg = ws.read();
      ASSERT_TRUE(msg) << c.name;
      auto f = json::parse(*msg);
      EXPECT_EQ(f["type"], "error") << c.name;
      EXPECT_TRUE(f["ts"].is_number_integer()) << c.name;
      EXPECT_TRUE(hasPrefix(f.value("error", ""), c.wantPrefix)) << c.name << ": " << *msg;
      EXPECT_FALSE(f.contains("data")) << c.name;
    }
  }
  router_.clearFaults();
  WsClient ws(port(), "/api/stream");
  auto msg = ws.read();
  ASSERT_TRUE(msg);
  EXPECT_EQ(json::parse(*msg)["type"], "interface_stats");  // back to samples once the router answers
}

TEST_F(StreamTest, RefusesAForeignOriginAndAcceptsOneThatDiffersInCase) {
  std::string host = "127.0.0.1:" + std::to_string(port());
  WsClient foreign(port(), "/api/stream", {{"Origin", "http://127.0.0.1:1"}});
  EXPECT_EQ(foreign.status(), 403);
  EXPECT_FALSE(foreign.open());
  WsClient sameHost(port(), "/api/stream", {{"Origin", "HTTP://Agent.Example:8443"}}, "agent.example:8443");
  EXPECT_EQ(sameHost.status(), 101);
  EXPECT_TRUE(sameHost.read());
}

TEST_F(StreamTest, IgnoresSmallClientMessagesAndEndsOnOneOver4096Bytes) {
  WsClient ws(port(), "/api/stream");
  ASSERT_TRUE(ws.read());
  ASSERT_TRUE(ws.write(std::string(4096, 'a')));
  ASSERT_TRUE(ws.read());  // still streaming
  ASSERT_TRUE(ws.write(std::string(4097, 'b')));
  while (ws.read()) {
  }
  EXPECT_EQ(ws.closeCode(), 1009);
  EXPECT_TRUE(eventually([&] { return streams_->open() == 0; }));
}

TEST_F(StreamTest, EndsWhenTheClientGoes) {
  {
    WsClient ws(port(), "/api/stream");
    ASSERT_TRUE(ws.read());
    EXPECT_EQ(streams_->open(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return streams_->open() == 0; }));
  // Counted with 101 once the connection has ended.
  EXPECT_TRUE(eventually([&] {
    return metrics_.snapshot().requests.count(RequestKey{"GET", "/api/stream", 101}) == 1;
  }));
}

// Puts the principal that the "X-Principal" field names into the request, as
// the role gate would for a token of that label.
http::Handler asPrincipal(http::Handler next) {
  return [next](http::ResponseWriter& w, http::Request& r) {
    r.context[kPrincipalKey] = Principal{r.headers.get("X-Principal"), RoleViewer, "token", std::nullopt};
    next(w, r);
  };
}

TEST(StreamLimit, RefusesTheStreamAfterTheLimitUntilOneCloses) {
  qbtest::RouterDouble router;
  router.start();
  auto client = newVyosClient(router.url(), "test-key", VyOSClientSettings{});
  LiveStreams streams;  // the default interval and limits
  http::ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  http::Server server(cfg,
                      asPrincipal([&](http::ResponseWriter& w, http::Request& r) { streams.serve(*client, w, r); }));
  server.listen();
  std::thread serving([&] { server.serve(); });

  // As many principals as it takes to fill every place.
  auto as = [](size_t i) {
    return WsClient::Headers{{"X-Principal", "p" + std::to_string(i / kMaxLiveStreamsPerPrincipal)}};
  };
  std::vector<std::unique_ptr<WsClient>> open;
  for (size_t i = 0; i < kMaxLiveStreams; ++i) {
    open.push_back(std::make_unique<WsClient>(server.port(), "/api/stream", as(i)));
    ASSERT_EQ(open.back()->status(), 101) << i;
  }
  WsClient refused(server.port(), "/api/stream", {{"X-Principal", "newcomer"}});
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(json::parse(refused.body(), nullptr, false), json({{"error", "too many live streams"}}));
  open.pop_back();
  EXPECT_TRUE(eventually([&] { return streams.open() < kMaxLiveStreams; }));
  WsClient again(server.port(), "/api/stream", {{"X-Principal", "newcomer"}});
  EXPECT_EQ(again.status(), 101);

  server.shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
}

TEST(StreamOrigin, SameOriginTable) {
  struct Case {
    std::string origin;  // "-" for no header at all
    std::string host;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"-", "agent:8090", true},
           {"", "agent:8090", true},
           {"http://agent:8090", "agent:8090", true},
           {"https://AGENT:8090", "agent:8090", true},
           {"http://agent:8090/some/page?q=1#top", "agent:8090", true},
           {"http://user@agent:8090", "agent:8090", true},
           {"http://agent:8091", "agent:8090", false},
           {"http://agent", "agent:8090", false},
           {"http://other:8090", "agent:8090", false},
           {"http://[::1]:8090", "[::1]:8090", true},
           {"http://[::1:8090", "[::1]:8090", false},
           {"http://agent:80x0", "agent:80x0", false},
           {"http://agent name", "agent name", false},
           {"http://agent:8090/%zz", "agent:8090", false},
           {"null", "agent:8090", false},
           {"agent:8090", "agent:8090", false},
           {":8090", "agent:8090", false},
       }) {
    auto r = testing::makeRequest("GET", "/api/stream");
    r.host = c.host;
    if (c.origin != "-") r.headers.add("Origin", c.origin);
    EXPECT_EQ(sameOriginWS(r), c.allowed) << c.origin << " for " << c.host;
  }
}

TEST(StreamFrame, Shapes) {
  vyosResponse ok{true, "eth0 up", std::nullopt};
  vyosResponse refused{false, nullptr, "Invalid command"};
  struct Case {
    std::string name;
    RouterReply<vyosResponse> res;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"sample", RouterReply<vyosResponse>::answer(ok), R"({"data":"eth0 up","ts":42,"type":"interface_stats"})"},
           {"refused", RouterReply<vyosResponse>::answer(refused),
            R"({"error":"Invalid command","ts":42,"type":"error"})"},
           {"failed", RouterReply<vyosResponse>::failure(VyOSErrorKind::Transport, "POST /show: timed out"),
            R"({"error":"POST /show: timed out","ts":42,"type":"error"})"},
           {"no answer", RouterReply<vyosResponse>{},
            R"({"error":"no answer from the router","ts":42,"type":"error"})"},
           {"escaped", RouterReply<vyosResponse>::answer(vyosResponse{true, "<b>&</b>", std::nullopt}),
            R"({"data":"\u003cb\u003e\u0026\u003c/b\u003e","ts":42,"type":"interface_stats"})"},
       }) {
    EXPECT_EQ(streamFrame(c.res, 42), c.want) << c.name;
  }
}

}  // namespace
}  // namespace qb::views

namespace qb::views {
namespace {

// The whole agent: the route behind the viewer gate, frames at the real
// 2 s pace, and a shutdown that does not wait for an open stream.
TEST(StreamAgent, StreamsThroughTheRouteAndShutdownDoesNotWaitForIt) {
  qbtest::RouterDouble router;
  router.start();
  qbtest::ScratchDir dir;
  const std::string token = "stream-test-break-glass-token";
  std::string addr, what;
  auto agent = qbtest::startServing({"--api-url", router.url(), "--api-key", "test-key", "--data-dir", dir.path()},
                                    {{"QUILLBRACE_ADMIN_TOKEN", token}}, addr, what);
  ASSERT_TRUE(agent) << what;
  auto port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));

  WsClient anonymous(port, "/api/stream");
  EXPECT_EQ(anonymous.status(), 401);

  WsClient ws(port, "/api/stream?token=" + token);
  ASSERT_EQ(ws.status(), 101);
  auto first = ws.read();
  auto second = ws.read();
  ASSERT_TRUE(first && second);
  int64_t gap = json::parse(*second)["ts"].get<int64_t>() - json::parse(*first)["ts"].get<int64_t>();
  EXPECT_GE(gap, 1900);  // one frame at once, the next after the 2 s tick

  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait(), 0);
  EXPECT_NE(agent->output().find("msg=stopped"), std::string::npos) << agent->output();
  EXPECT_EQ(agent->output().find("graceful shutdown timed out"), std::string::npos) << agent->output();
  EXPECT_EQ(agent->output().find("path=/api/stream"), std::string::npos);  // streams are not logged
  EXPECT_FALSE(ws.read(std::chrono::seconds(5)));
}

// Through the route table and the role gate: one viewer who opens streams and
// never reads them holds at most four places; another viewer is still served,
// and the first gets a place back when one of its streams closes.
class StreamPrincipals : public qb::testing::AgentFixture {
 protected:
  void SetUp() override {
    router_.start();
    agentClient_ = newVyosClient(router_.url(), "test-key", VyOSClientSettings{});
    AgentFixture::SetUp();
  }
  void TearDown() override { AgentFixture::TearDown(); }
  std::unique_ptr<WsClient> open(const std::string& secret) {
    return std::make_unique<WsClient>(port(), "/api/stream", WsClient::Headers{{"Authorization", "Bearer " + secret}});
  }
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1))); }

  qbtest::RouterDouble router_;
};

TEST_F(StreamPrincipals, OneViewerHoldsAtMostFourStreams) {
  const std::string hog = addToken("hog", RoleViewer).bearer;
  const std::string other = addToken("other", RoleViewer).bearer;
  // A session of an account called "hog" is another principal than the
  // token labelled "hog".
  addUser("hog", RoleViewer);
  const std::string hogSession = addSession("hog", RoleViewer).cookie;

  std::vector<std::unique_ptr<WsClient>> held;
  for (size_t i = 0; i < kMaxLiveStreamsPerPrincipal; ++i) {
    held.push_back(open(hog));
    ASSERT_EQ(held.back()->status(), 101) << i;
  }
  struct Case {
    std::string who, secret;
    int status;
  };
  const std::vector<Case> cases = {
      {"the fifth stream of the same token", hog, 503},
      {"another viewer's token", other, 101},
  };
  for (const auto& c : cases) {
    auto ws = open(c.secret);
    EXPECT_EQ(ws->status(), c.status) << c.who;
    if (c.status == 503) {
      EXPECT_EQ(json::parse(ws->body(), nullptr, false), json({{"error", "too many live streams"}})) << c.who;
    } else {
      auto frame = ws->read();
      ASSERT_TRUE(frame) << c.who;
      EXPECT_EQ(json::parse(*frame)["type"], "interface_stats") << *frame;
    }
  }
  WsClient bySession(port(), "/api/stream", {{"Cookie", std::string(kSessionCookie) + "=" + hogSession}});
  EXPECT_EQ(bySession.status(), 101) << "a session is another principal than a token of the same name";

  held.pop_back();
  std::unique_ptr<WsClient> back;
  EXPECT_TRUE(eventually([&] {
    back = open(hog);
    return back->status() == 101;
  })) << "a closed stream gives its place back";
}

}  // namespace
}  // namespace qb::views
