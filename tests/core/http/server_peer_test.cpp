// The server and clients that leave while their request waits for a worker:
// one that only ends its sending side still gets the answer its handler
// made, one that resets has its job dropped unrun, counted and logged; and
// an urgent (out-of-band) byte does not hold up the reading of a request.
// Spoken on the wire over 127.0.0.1, through the agent's own middleware and
// route table.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base/text.hpp"
#include "core/http/frame_support.hpp"
#include "core/http/mux.hpp"
#include "core/http/security.hpp"
#include "core/http/server.hpp"
#include "core/http/server_support.hpp"
#include "support/latch.hpp"
#include "core/metrics.hpp"

using namespace std::chrono_literals;
using namespace qb;
using namespace qb::http;
using qbtest::eventually;
using qbtest::Latch;
using qbtest::RawConn;

namespace {

const std::string kStage =
    "POST /api/stage HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: a\r\n" + extra + "\r\n";
}

// The agent's middleware around a route table of four routes on one
// worker and one I/O thread: /block holds the worker until released, POST
// /api/stage records that it ran, /health answers on the I/O thread, and
// /hold-io holds the I/O thread itself until released (what arrives
// meanwhile is there at once at the thread's next turn, in one event).
// Counts into its own metrics.
class PeerServer {
 public:
  PeerServer() {
    auto mux = std::make_shared<ServeMux>();
    mux->handle("GET /block", [this](ResponseWriter& w, Request&) {
      blocking = true;
      release.wait();
      w.write("released");
    });
    mux->handle("POST /api/stage", [this](ResponseWriter& w, Request&) {
      ++staged;
      w.write("staged");
    });
    mux->handle(
        "GET /health", [](ResponseWriter& w, Request&) { w.write("ok"); }, Placement::Inline);
    mux->handle(
        "GET /hold-io",
        [this](ResponseWriter& w, Request&) {
          ioHeld = true;
          ioRelease.wait();
          w.write("released");
        },
        Placement::Inline);
    Handler chain = recoverPanics(
        securityHeaders(observe([mux](ResponseWriter& w, Request& r) { mux->serve(w, r); }, metrics)));
    Placer placer = [this, mux](Request& r) {
      auto where = mux->placement(r);
      if (r.path == "/api/stage") ++placed;
      return where;
    };
    ServerConfig cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.ioThreads = 1;
    cfg.maxWorkers = 1;
    cfg.recordLeft = true;
    // Longer than a receive time-out of the test: a request held up until
    // a time-out fails the test rather than pass late.
    cfg.readHeaderTimeout = 60s;
    cfg.idleTimeout = 60s;
    srv = std::make_unique<Server>(cfg, chain, placer);
    srv->listen();
    serving = std::thread([this] { srv->serve(); });
  }
  ~PeerServer() {
    release.open();
    ioRelease.open();
    srv->shutdown(std::chrono::steady_clock::now() + 5s);
    serving.join();
  }
  uint16_t port() const { return srv->port(); }

  // Holds the one worker with a request on a connection of its own.
  std::future<std::string> holdWorker() {
    auto held = std::async(std::launch::async, [this] {
      RawConn c(port());
      c.send(get("/block", "Connection: close\r\n"));
      return c.readAll();
    });
    EXPECT_TRUE(eventually([&] { return blocking.load(); }));
    return held;
  }
  // Sends POST /api/stage on c and waits until it is read whole and queued
  // behind the held worker.
  void queueStage(RawConn& c) {
    c.send(kStage);
    ASSERT_TRUE(eventually([&] { return placed.load() == 1; }));
  }
  // Proves that the I/O thread has handled what happened before: it
  // answers a later connection only after that.
  void turnOfTheIoThread() {
    RawConn c(port());
    c.send(get("/health", "Connection: close\r\n"));
    EXPECT_TRUE(hasPrefix(c.readAll(), "HTTP/1.1 200 "));
  }
  uint64_t counted(int status) {
    auto d = metrics.snapshot();
    auto it = d.requests.find(RequestKey{"POST", "/api/stage", status});
    return it == d.requests.end() ? 0 : it->second;
  }

  // Holds the I/O thread with a request on a connection of its own while
  // send runs, then lets it go.
  void whileIoHeld(const std::function<void()>& send) {
    RawConn c(port());
    c.send(get("/hold-io", "Connection: close\r\n"));
    ASSERT_TRUE(eventually([&] { return ioHeld.load(); }));
    send();
    ioRelease.open();
    EXPECT_TRUE(hasPrefix(c.readAll(), "HTTP/1.1 200 "));
  }

  Metrics metrics;
  Latch release;
  Latch ioRelease;
  std::atomic<bool> ioHeld{false};
  std::atomic<bool> blocking{false};
  std::atomic<int> staged{0};
  std::atomic<int> placed{0};
  std::unique_ptr<Server> srv;
  std::thread serving;
};

// The "request" lines of POST /api/stage.
std::vector<std::string> stageLines(const qb::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& l : logs.withMessage("request"))
    if (l.find("path=/api/stage") != std::string::npos) out.push_back(l);
  return out;
}

}  // namespace

// A whole request waits for the one worker; meanwhile its client ends its
// sending side, resets, or both. Only a reset means the client is gone.
TEST(ServerPeer, AClientThatLeavesWhileItsJobWaits) {
  struct Case {
    const char* name;
    std::function<void(RawConn&)> leave;
    bool gone;  // the job is dropped unrun
  };
  const Case cases[] = {
      {"ends its sending side (nc -N)", [](RawConn& c) { c.shutdownWrite(); }, false},
      {"resets", [](RawConn& c) { c.reset(); }, true},
      {"ends its sending side, then resets",
       [](RawConn& c) {
         c.shutdownWrite();
         c.reset();
       },
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    qb::testing::LogCapture logs;
    PeerServer s;
    auto held = s.holdWorker();
    RawConn client(s.port());
    ASSERT_NO_FATAL_FAILURE(s.queueStage(client));
    tc.leave(client);
    s.turnOfTheIoThread();
    s.release.open();
    EXPECT_TRUE(hasPrefix(held.get(), "HTTP/1.1 200 "));

    if (tc.gone) {
      ASSERT_TRUE(eventually([&] { return stageLines(logs).size() == 1; }));
      auto line = stageLines(logs)[0];
      EXPECT_NE(line.find("status=499"), std::string::npos) << line;
      EXPECT_NE(line.find("note=\"client left before its handler ran\""), std::string::npos) << line;
      for (const char* key : {"method=POST", " bytes=0", " ms=", " ip=127.0.0.1"})
        EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
      EXPECT_EQ(s.counted(499), 1u);
      EXPECT_EQ(s.staged.load(), 0);
      continue;
    }
    // The answer the handler made, with the security headers, and then
    // the end of the connection (no request can follow), well before the
    // idle time-out.
    std::string answer = client.readAll();
    EXPECT_TRUE(hasPrefix(answer, "HTTP/1.1 200 ")) << answer;
    EXPECT_NE(answer.find("X-Content-Type-Options: nosniff"), std::string::npos) << answer;
    EXPECT_TRUE(hasSuffix(answer, "\r\n\r\nstaged")) << answer;
    EXPECT_EQ(s.staged.load(), 1);
    EXPECT_EQ(s.counted(200), 1u);
    ASSERT_EQ(stageLines(logs).size(), 1u);
    EXPECT_NE(stageLines(logs)[0].find("status=200"), std::string::npos);
  }
}

// The CPU time the process has used so far.
std::chrono::microseconds cpuUsed() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// A request waits for the one worker with more bytes behind it in the
// socket (a pipelined request, an urgent byte left unread): watching for the
// client's leaving costs the I/O thread no more than a rare wake, and a
// reset is still seen (within the watch's pause, after an urgent byte).
TEST(ServerPeer, WatchingAWaitingClientWithBytesBehindItDoesNotSpin) {
  struct Case {
    const char* name;
    std::function<void(RawConn&)> more;
  };
  const Case cases[] = {
      {"a pipelined request", [](RawConn& c) { c.send(get("/health")); }},
      {"an urgent byte", [](RawConn& c) { c.sendUrgent('!'); }},
      {"its sending side ended after a pipelined request",
       [](RawConn& c) {
         c.send(get("/health"));
         c.shutdownWrite();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    qb::testing::LogCapture logs;
    PeerServer s;
    auto held = s.holdWorker();
    RawConn client(s.port());
    ASSERT_NO_FATAL_FAILURE(s.queueStage(client));
    tc.more(client);
    s.turnOfTheIoThread();
    // A spinning watch keeps one thread busy throughout: half a second of
    // CPU in half a second. Without it the process is all but idle.
    const auto before = cpuUsed();
    std::this_thread::sleep_for(500ms);  // real time: the span the process's CPU time is measured over
    EXPECT_LT(cpuUsed() - before, 200ms);
    client.reset();
    std::this_thread::sleep_for(300ms);  // real time: no event tells when the watch has seen it
    s.turnOfTheIoThread();
    s.release.open();
    EXPECT_TRUE(hasPrefix(held.get(), "HTTP/1.1 200 "));
    ASSERT_TRUE(eventually([&] { return stageLines(logs).size() == 1; }));
    EXPECT_NE(stageLines(logs)[0].find("status=499"), std::string::npos) << stageLines(logs)[0];
    EXPECT_EQ(s.staged.load(), 0);
  }
}

// An urgent byte is left out of the stream, wherever it falls: the request
// around it or after it is read and answered, not held up until a time-out.
// Sent while the connection's request waits for a worker, so that all of it
// is there at the server's next read, or while the server waits for the
// next request with its I/O thread held, so that it arrives in one event.
TEST(ServerPeer, AnUrgentByteDoesNotHoldUpTheNextRequest) {
  const std::string health = get("/health");
  const size_t cut = health.find("Host") + 2;
  const std::string stageCut = kStage.substr(0, kStage.size() - 1);  // all but the body's last byte
  using Step = std::function<void(PeerServer&, RawConn&)>;
  const Step nothing = [](PeerServer&, RawConn&) {};
  struct Case {
    const char* name;
    Step whileBusy, after;
    std::vector<std::string> answers;  // how each answer that follows ends, in order
  };
  const std::vector<std::string> ok{"\r\n\r\nok"}, twice{"\r\n\r\nok", "\r\n\r\nok"};
  const std::vector<std::string> staged{"\r\n\r\nstaged"};
  const Case cases[] = {
      {"alone, the next request after the answer", [](PeerServer&, RawConn& c) { c.sendUrgent('!'); },
       [&](PeerServer&, RawConn& c) { c.send(health); }, ok},
      {"before the next request",
       [&](PeerServer&, RawConn& c) {
         c.sendUrgent('!');
         c.send(health);
       },
       nothing, ok},
      {"inside the next request's head",
       [&](PeerServer&, RawConn& c) {
         c.send(health.substr(0, cut));
         c.sendUrgent('!');
         c.send(health.substr(cut));
       },
       nothing, ok},
      {"between two pipelined requests", [&](PeerServer&, RawConn& c) { c.sendWithUrgent(health, '!', health); },
       nothing, twice},
      {"between two pipelined requests, in one event", nothing,
       [&](PeerServer& s, RawConn& c) { s.whileIoHeld([&] { c.sendWithUrgent(health, '!', health); }); }, twice},
      {"inside a body", [&](PeerServer&, RawConn& c) { c.sendWithUrgent(stageCut, '!', "}"); }, nothing, staged},
      {"inside a body, in one event", nothing,
       [&](PeerServer& s, RawConn& c) { s.whileIoHeld([&] { c.sendWithUrgent(stageCut, '!', "}"); }); }, staged},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PeerServer s;
    RawConn client(s.port());
    auto held = s.holdWorker();
    client.send(kStage);
    ASSERT_TRUE(eventually([&] { return s.placed.load() == 1; }));
    tc.whileBusy(s, client);
    s.turnOfTheIoThread();
    s.release.open();
    EXPECT_TRUE(hasPrefix(held.get(), "HTTP/1.1 200 "));
    EXPECT_TRUE(hasPrefix(client.readUntil("staged"), "HTTP/1.1 200 "));
    tc.after(s, client);
    for (const auto& end : tc.answers) {
      std::string answer;
      try {
        answer = client.readUntil(end);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "no answer ending " << end << ": " << e.what();
        break;
      }
      EXPECT_TRUE(hasPrefix(answer, "HTTP/1.1 200 ")) << answer;
    }
  }
}
