// The server under clients that misbehave: budgets, caps, answers that stop
// moving, full queues, clients that leave, refusals at the role gate and
// websockets that stop reading. Spoken on the wire (raw sockets, and the
// scripted HTTP/2 client h2_misbehave.py) against 127.0.0.1 only, with
// short time-outs injected.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/blocking.hpp"
#include "core/base/text.hpp"
#include "core/http/admission.hpp"
#include "core/http/curl_support.hpp"
#include "core/http/frame_support.hpp"
#include "core/http/mux.hpp"
#include "core/http/security.hpp"
#include "core/http/server.hpp"
#include "core/http/server_support.hpp"
#include "support/latch.hpp"

using namespace std::chrono_literals;
using namespace qb;
using namespace qb::http;
using qbtest::eventually;
using qbtest::kHandshake;
using qbtest::Latch;
using qbtest::RawConn;
using qbtest::readFrame;
using qbtest::runProgram;
using qbtest::statusOf;
using qbtest::TestServer;
using Cert = qbtest::TestCert;

namespace {

std::string misbehave(const std::string& args) {
  return runProgram("/usr/bin/python3 " QB_SOURCE_DIR "/tests/core/http/h2_misbehave.py " + args);
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + extra + "\r\n";
}

// A connection with a small receive buffer that reads only when told.
class SlowReader {
 public:
  explicit SlowReader(uint16_t port)
      : fd_(qbtest::connectLoopback(port, [](int fd) {
          int small = 4096;
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          timeval tv{10, 0};
          setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        })) {}
  ~SlowReader() { ::close(fd_); }
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  // Reads up to n bytes; 0 at the end of the connection.
  size_t read(size_t n) {
    std::string buf(n, '\0');
    auto got = ::recv(fd_, buf.data(), n, 0);
    if (got < 0 && errno != ECONNRESET) throw std::runtime_error("no end of connection");
    return got < 0 ? 0 : static_cast<size_t>(got);
  }

 private:
  int fd_ = -1;
};

constexpr size_t kBig = size_t{32} << 20;

void bigAnswer(ResponseWriter& w, Request&) { w.write(std::string(kBig, 'a')); }

bool logged(const qb::testing::LogCapture& logs, std::string_view text) {
  for (const auto& l : logs.lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Budgets and caps

TEST(ServerLimits, Http2HeaderFieldsOverTheConnectionsBudgetEndItWithEnhanceYourCalm) {
  Cert cert;
  TestServer s([](ResponseWriter& w, Request&) { w.write("ok"); }, cert.tls());
  // Each stream stays under the per-stream limit; five of them do not.
  std::string out = misbehave("header-flood " + std::to_string(s.port()));
  EXPECT_NE(out.find("goaway 11"), std::string::npos) << out;  // ENHANCE_YOUR_CALM
}

TEST(ServerLimits, TheRequestBudgetRefusesWhatWouldExceedIt) {
  Cert cert;
  ServerConfig cfg = cert.tls();
  cfg.maxBufferedRequestBytes = 256 * 1024;
  std::atomic<int> handled{0};
  TestServer s(
      [&](ResponseWriter& w, Request&) {
        ++handled;
        w.write("ok");
      },
      cfg);
  // Plain HTTP/1 on a second server sharing nothing with the first.
  ServerConfig plain;
  plain.maxBufferedRequestBytes = 256 * 1024;
  TestServer p([&](ResponseWriter& w, Request&) { w.write("ok"); }, plain);

  const std::string body(512 * 1024, 'b');
  const std::string field(300 * 1024, 'h');
  struct Case {
    std::string name;
    int want;
    std::string request;
  } cases[] = {
      {"a body over the budget", 503,
       "POST /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body},
      {"header fields over the budget", 431, get("/x", "X-Pad: " + field + "\r\n")},
      {"a request within it", 200, get("/x")},
  };
  for (const auto& c : cases) {
    RawConn conn(p.port());
    conn.send(c.request);
    std::string out = conn.readAll();
    EXPECT_TRUE(hasPrefix(out, "HTTP/1.1 " + std::to_string(c.want) + " ")) << c.name << ": " << out.substr(0, 200);
  }
  std::string h2 = misbehave("post " + std::to_string(s.port()) + " /x " + std::to_string(body.size()));
  EXPECT_NE(h2.find("status 503"), std::string::npos) << h2;
  EXPECT_EQ(handled.load(), 0);
}

// A head still arriving holds the buffer it is read into, and the budget
// counts it: two unfinished heads of 100 KB hold most of a budget of
// 256 KiB, a further head that needs as much is refused (with one warning),
// and once they have gone the same request is served.
TEST(ServerLimits, UnfinishedHeadsCountAgainstTheRequestBudget) {
  qb::testing::LogCapture logs;
  ServerConfig cfg;
  cfg.maxBufferedRequestBytes = 256 * 1024;
  // One thread: the holders' bytes, already sent, are read before those of
  // a connection made after them.
  cfg.ioThreads = 1;
  TestServer s([](ResponseWriter& w, Request&) { w.write("ok"); }, cfg);
  constexpr size_t kLine = 100000;
  const std::string request = get("/health", "X-Pad: " + std::string(kLine, 'p') + "\r\n");
  std::vector<std::unique_ptr<RawConn>> holders;
  for (int i = 0; i < 2; ++i) {
    holders.push_back(std::make_unique<RawConn>(s.port()));
    holders.back()->send("GET /health HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(kLine, 'h'));
  }
  ASSERT_TRUE(eventually([&] { return s.server().heldRequestBytes() >= 2 * kLine; }));
  EXPECT_EQ(statusOf(s.port(), request), 431);
  auto warnings = logs.withMessage("http: request budget exhausted; refusing requests");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("limit=262144"), std::string::npos) << warnings[0];
  holders.clear();
  EXPECT_TRUE(eventually([&] { return statusOf(s.port(), request) == 200; }));
  EXPECT_TRUE(eventually([&] { return s.server().heldRequestBytes() == 0; }));
}

TEST(ServerLimits, OpenConnectionsAreCappedWithOneWarning) {
  qb::testing::LogCapture logs;
  ServerConfig cfg;
  cfg.maxConnections = 3;
  cfg.maxConnectionsPerAddress = 4;  // the cap refuses here, not the share
  std::atomic<int> started{0};
  Latch release;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/wait") {
          ++started;
          release.wait();
        }
        w.write("ok");
      },
      cfg);
  // Held by requests in progress: no idle connection to close for room.
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<RawConn>(s.port()));
    open.back()->send("GET /wait HTTP/1.1\r\nHost: a\r\n\r\n");
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  for (int i = 0; i < 3; ++i) {
    RawConn refused(s.port());
    EXPECT_EQ(refused.readAll(), "") << "connection " << i + 4;
  }
  EXPECT_EQ(logs.withMessage("http: open connection limit reached; refusing new connections").size(), 1u);
  release.open();
  open.pop_back();
  EXPECT_TRUE(eventually([&] { return statusOf(s.port(), get("/")) == 200; }));
}

// ---------------------------------------------------------------------------
// Answers that stop moving

TEST(ServerLimits, AnHttp1AnswerThatStopsMovingEndsTheConnection) {
  qb::testing::LogCapture logs;
  ServerConfig cfg;
  cfg.writeStallTimeout = 300ms;
  TestServer s(bigAnswer, cfg);
  SlowReader c(s.port());
  c.send(get("/big"));
  ASSERT_TRUE(eventually([&] { return logged(logs, "stalled; closing the connection"); }));
  size_t total = 0;
  while (size_t n = c.read(65536)) total += n;
  EXPECT_LT(total, kBig);
}

// The answer takes longer than the stall time-out to read, and moves all
// the time. The time-out is a few seconds, not one: the kernel wakes a
// writer only once a good part of its send buffer (megabytes on loopback)
// has drained, which takes this slow reader over a second on a loaded
// machine.
TEST(ServerLimits, ALongAnswerThatKeepsMovingIsNotCut) {
  ServerConfig cfg;
  cfg.writeStallTimeout = 3s;
  constexpr size_t kBody = size_t{16} << 20;
  TestServer s([](ResponseWriter& w, Request&) { w.write(std::string(kBody, 'a')); }, cfg);
  SlowReader c(s.port());
  c.send(get("/big"));
  size_t total = 0;
  while (size_t n = c.read(65536)) {
    total += n;
    std::this_thread::sleep_for(2ms);  // real-time pacing: slower than the server, never still for long
  }
  EXPECT_GT(total, kBody);  // the head and the whole body
}

TEST(ServerLimits, AnHttp2AnswerHeldByAShutWindowIsReset) {
  Cert cert;
  ServerConfig cfg = cert.tls();
  cfg.writeStallTimeout = 300ms;
  TestServer s([](ResponseWriter& w, Request&) { w.write(std::string(1 << 20, 'a')); }, cfg);
  std::string out = misbehave("window-zero " + std::to_string(s.port()) + " /big");
  EXPECT_NE(out.find("status 200"), std::string::npos) << out;
  EXPECT_NE(out.find("reset 8"), std::string::npos) << out;  // CANCEL
}

TEST(ServerLimits, ShutdownClosesAStuckConnectionAtOnce) {
  std::atomic<bool> answered{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    bigAnswer(w, r);
    answered = true;
  });
  SlowReader c(s.port());
  c.send(get("/big"));
  ASSERT_TRUE(eventually([&] { return answered.load(); }));
  // The write time-out is a minute; the deadline long. The stuck answer is
  // not waited for.
  EXPECT_TRUE(s.stop(60s));
}

// At shutdown a download that still moves, if slowly, gets the whole grace
// period; one whose client reads nothing is closed early, so that shutdown
// ends well before its deadline. On both protocols, over a streamed answer.
TEST(ServerLimits, ShutdownLetsAMovingDownloadFinishAndCutsOneThatReadsNothing) {
  constexpr size_t kPiece = size_t{1} << 20, kPieces = 12;
  Cert cert;
  struct Case {
    const char* name;
    bool h2;
  } cases[] = {{"HTTP/1.1", false}, {"HTTP/2", true}};
  for (const auto& k : cases) {
    std::atomic<int> entered{0};
    ServerConfig cfg = k.h2 ? cert.tls() : ServerConfig{};
    TestServer s(
        [&](ResponseWriter& w, Request&) {
          ++entered;
          for (size_t i = 0; i < kPieces; ++i) w.write(std::string(kPiece, 'a'));
        },
        cfg);
    const std::string url = std::string(k.h2 ? "https" : "http") + "://127.0.0.1:" + std::to_string(s.port()) + "/big";
    std::atomic<size_t> got{0};
    auto moving = std::async(std::launch::async, [&] {
      CURL* h = curl_easy_init();
      qbtest::setTransfer(h, url, k.h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1, k.h2 ? cert.cert() : "",
                          120000L);
      // About 2 MB/s: still reading when shutdown begins, done well within
      // the grace.
      curl_easy_setopt(h, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(2'000'000));
      curl_easy_setopt(
          h, CURLOPT_WRITEFUNCTION, +[](char*, size_t sz, size_t n, void* v) {
            *static_cast<std::atomic<size_t>*>(v) += sz * n;
            return sz * n;
          });
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
      CURLcode code = curl_easy_perform(h);
      curl_easy_cleanup(h);
      return code;
    });
    std::optional<SlowReader> still;
    std::future<std::string> stillH2;
    if (k.h2) {
      stillH2 = std::async(std::launch::async,
                           [&] { return misbehave("window-zero " + std::to_string(s.port()) + " /big"); });
    } else {
      still.emplace(s.port());
      still->send(get("/big"));
    }
    ASSERT_TRUE(eventually([&] { return entered.load() == 2 && got.load() > kPiece; })) << k.name;
    // Neither stall rule of normal serving (a minute) ends the one that
    // reads nothing before this deadline.
    EXPECT_TRUE(s.stop(30s)) << k.name;
    EXPECT_EQ(moving.get(), CURLE_OK) << k.name;
    EXPECT_EQ(got.load(), kPiece * kPieces) << k.name;
    if (still) {
      size_t total = 0;
      while (size_t n = still->read(65536)) total += n;
      EXPECT_LT(total, kPiece * kPieces) << k.name;
    } else {
      std::string out = stillH2.get();
      EXPECT_EQ(out.find("still open"), std::string::npos) << k.name << ": " << out;
    }
  }
}

// A client that takes a trickle below the floor holds its answer as one
// that takes nothing: the connection is closed.
TEST(ServerLimits, AnAnswerTakenByATrickleIsCut) {
  qb::testing::LogCapture logs;
  ServerConfig cfg;
  cfg.writeStallTimeout = 1s;
  cfg.writeStallBytes = size_t{1} << 20;
  TestServer s(bigAnswer, cfg);
  SlowReader c(s.port());
  c.send(get("/big"));
  size_t total = 0;
  // 4 KiB each 20 ms, some 200 KB/s: moving all along, below the floor.
  while (!logged(logs, "stalled; closing the connection")) {
    size_t n = c.read(4096);
    if (n == 0) break;
    total += n;
    std::this_thread::sleep_for(20ms);  // real-time pacing: the trickle the server measures
  }
  EXPECT_TRUE(logged(logs, "stalled; closing the connection"));
  while (size_t n = c.read(65536)) total += n;  // what the socket still held
  EXPECT_LT(total, kBig);
}

// ---------------------------------------------------------------------------
// Queues

TEST(ServerQueues, AFullQueueIsAnsweredBusyThroughTheChain) {
  qb::testing::LogCapture logs;
  Latch release;
  std::atomic<int> started{0};
  auto mux = std::make_shared<ServeMux>();
  mux->handle("GET /slow", [&](ResponseWriter& w, Request&) {
    ++started;
    release.wait();
    w.write("done");
  });
  ServerConfig cfg;
  cfg.maxWorkers = 1;
  cfg.maxQueuedJobs = 1;
  TestServer s(securityHeaders(observe([mux](ResponseWriter& w, Request& r) { mux->serve(w, r); })), cfg);
  auto first = std::async(std::launch::async, [&] {
    RawConn c(s.port());
    c.send(get("/slow"));
    return c.readAll();
  });
  ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  // One of these two waits in the queue, the other finds it full.
  auto second = std::async(std::launch::async, [&] {
    RawConn c(s.port());
    c.send(get("/slow"));
    return c.readAll();
  });
  auto third = std::async(std::launch::async, [&] {
    RawConn c(s.port());
    c.send(get("/slow"));
    return c.readAll();
  });
  std::string busy;
  ASSERT_TRUE(eventually([&] {
    for (auto* f : {&second, &third})
      if (f->valid() && f->wait_for(0s) == std::future_status::ready) {
        busy = f->get();
        return true;
      }
    return false;
  }));
  release.open();
  EXPECT_TRUE(hasPrefix(busy, "HTTP/1.1 503 ")) << busy;
  EXPECT_NE(busy.find("{\"error\":\"the agent is busy, try again\"}"), std::string::npos) << busy;
  EXPECT_NE(busy.find("X-Content-Type-Options: nosniff"), std::string::npos) << busy;
  EXPECT_TRUE(eventually([&] {
    for (const auto& l : logs.withMessage("request"))
      if (l.find("status=503") != std::string::npos) return true;
    return false;
  }));
  EXPECT_TRUE(hasPrefix(first.get(), "HTTP/1.1 200 "));
  for (auto* f : {&second, &third})
    if (f->valid()) {
      EXPECT_TRUE(hasPrefix(f->get(), "HTTP/1.1 200 "));
    }
  EXPECT_EQ(started.load(), 2);
}

TEST(ServerQueues, AJobWhoseClientHasGoneNeverRuns) {
  Latch release;
  std::atomic<bool> blocking{false};
  std::atomic<int> ranForGone{0};
  ServerConfig cfg;
  cfg.maxWorkers = 1;
  cfg.ioThreads = 1;
  cfg.addr = "127.0.0.1:0";
  Handler h = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      blocking = true;
      release.wait();
    }
    if (r.path == "/gone") ++ranForGone;
    w.write("ok");
  };
  Server srv(cfg, h, [](const Request& r) { return r.path == "/inline" ? Placement::Inline : Placement::Local; });
  srv.listen();
  std::thread serving([&] { srv.serve(); });
  auto blocked = std::async(std::launch::async, [&] { return statusOf(srv.port(), get("/block")); });
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  {
    RawConn leaving(srv.port());
    leaving.send(get("/gone"));
    // Gone is a reset: a client that only closes its sending side may
    // still read the answer.
    leaving.reset();
  }  // reset while its job waits
  // The I/O thread has seen the reset once it answers a later connection.
  EXPECT_EQ(statusOf(srv.port(), get("/inline")), 200);
  auto after = std::async(std::launch::async, [&] { return statusOf(srv.port(), get("/after")); });
  release.open();
  EXPECT_EQ(blocked.get(), 200);
  EXPECT_EQ(after.get(), 200);  // queued after "/gone": its turn has come and gone
  EXPECT_EQ(ranForGone.load(), 0);
  srv.shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
}

// A request of the router share is decided at its gate's check before it
// runs: refusals do not wait for a router worker, and only admitted
// requests take one.
TEST(ServerQueues, RefusalsAtTheGateDoNotWaitForTheRouterShare) {
  Latch release;
  std::atomic<bool> blocking{false};
  std::atomic<int> routeRuns{0};
  Handler route = [&](ResponseWriter& w, Request& r) {
    ++routeRuns;
    if (r.path == "/r/block") {
      blocking = true;
      release.wait();
    }
    w.write("routed");
  };
  // The role gate's shape: anonymous refusals at once, a refusal that is
  // audited needs a worker, an admitted request goes on.
  qb::GatedRoute gated = qbtest::gateShaped(route);
  ServerConfig cfg;
  cfg.maxWorkers = 4;
  cfg.maxRouterWorkers = 1;
  cfg.addr = "127.0.0.1:0";
  Server srv(cfg, gated.handler, [check = gated.check](Request& r) {
    const qb::http::GateVerdict verdict = check(r);
    return qb::http::decideRoute(Placement::Router, &verdict, {}, r);
  });
  srv.listen();
  std::thread serving([&] { srv.serve(); });
  auto first = std::async(std::launch::async,
                          [&] { return statusOf(srv.port(), get("/r/block", "X-Who: admin\r\n")); });
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  auto waiting = std::async(std::launch::async, [&] { return statusOf(srv.port(), get("/r/ok", "X-Who: admin\r\n")); });
  // The router share is full; the refusals come all the same.
  EXPECT_EQ(statusOf(srv.port(), get("/r/ok")), 401);
  EXPECT_EQ(statusOf(srv.port(), get("/r/ok", "X-Who: low\r\n")), 403);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
  release.open();
  EXPECT_EQ(first.get(), 200);
  EXPECT_EQ(waiting.get(), 200);
  EXPECT_EQ(routeRuns.load(), 2);  // the route ran for the admitted requests alone
  srv.shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
}

// ---------------------------------------------------------------------------
// Websockets

namespace {

Handler upgrading(std::function<void(WebSocket&)> body) {
  return [body = std::move(body)](ResponseWriter&, Request& r) {
    WebSocketOptions o;
    o.checkOrigin = [](const Request&) { return true; };
    if (auto ws = r.upgrade(o)) body(*ws);
  };
}

}  // namespace

TEST(ServerWebSocketLimits, AClientThatReadsNothingEndsTheStream) {
  ServerConfig cfg;
  cfg.wsWriteTimeout = 300ms;
  std::atomic<bool> ended{false};
  TestServer s(upgrading([&](WebSocket& ws) {
                 const std::string frame(256 * 1024, 'f');
                 while (ws.sendText(frame)) {
                 }
                 ended = true;
               }),
               cfg);
  RawConn c(s.port());
  c.send(kHandshake + "\r\n");
  c.readUntil("\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST(ServerWebSocketLimits, AVanishedClientIsPingedAndEnds) {
  ServerConfig cfg;
  cfg.wsIdleTimeout = 600ms;
  std::atomic<bool> ended{false};
  TestServer s(upgrading([&](WebSocket& ws) {
                 while (ws.read()) {
                 }
                 ended = true;
               }),
               cfg);
  RawConn c(s.port());
  c.send(kHandshake + "\r\n");
  auto head = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(hasPrefix(head, "HTTP/1.1 101 ")) << head;
  EXPECT_EQ(readFrame(c).opcode, 0x9);  // a ping, never answered
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}
