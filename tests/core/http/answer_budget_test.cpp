// The answer budget: what answers hold before the socket takes them, per
// connection and over the server, and what happens to an answer whose client
// has gone. Over the wire: HTTP/2 clients that misbehave on purpose
// (h2_misbehave.py) and raw HTTP/1.1 sockets, loopback only.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/http/answer_budget.hpp"
#include "core/http/http_wire.hpp"
#include "core/http/security.hpp"
#include "core/http/server_support.hpp"
#include "support/log_capture.hpp"

using namespace std::chrono_literals;
using namespace qb;
using namespace qb::http;
using qbtest::eventually;
using qbtest::RawConn;
using qbtest::runProgram;
using qbtest::TestServer;
using Cert = qbtest::TestCert;

namespace {

constexpr size_t kMiB = size_t{1} << 20;

std::string misbehave(const std::string& args) {
  return runProgram("/usr/bin/python3 " QB_SOURCE_DIR "/tests/core/http/h2_misbehave.py " + args);
}

// A large answer written a mebibyte at a time until it is whole or its
// client has gone: the pieces it wrote, and how many handlers still write.
struct LongAnswer {
  size_t pieces = 64;
  std::atomic<size_t> written{0};
  std::atomic<int> running{0};
  std::atomic<int> stopped{0};  // handlers that saw their client gone

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      if (r.path != "/big") {
        w.write("ok\n");
        return;
      }
      ++running;
      for (size_t i = 0; i < pieces; ++i) {
        w.writeOwned(std::string(kMiB, 'a' + static_cast<char>(i % 26)));
        if (w.gone()) {
          ++stopped;
          break;
        }
        ++written;
      }
      --running;
    };
  }
};

ServerConfig smallBudget(ServerConfig cfg) {
  cfg.maxBufferedAnswerBytes = 32 * kMiB;
  cfg.maxConnectionAnswerBytes = 4 * kMiB;
  return cfg;
}

// A charge passes while its connection's share has room, waits once it is
// full, and fails once closed; its bytes come back at the close.
TEST(AnswerBudget, AShareThatIsFullWaitsAndAClosedOneFails) {
  AnswerBudget b(10 * kMiB, 4 * kMiB);
  auto account = b.account();
  AnswerCharge first(&b, account), second(&b, account);
  ASSERT_TRUE(first.take(3 * kMiB));
  EXPECT_EQ(b.used(), 3 * kMiB);
  std::promise<bool> took;
  std::thread waiter([&] { took.set_value(second.take(2 * kMiB)); });
  auto result = took.get_future();
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout) << "over the share of 4 MiB";
  first.release(2 * kMiB);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  waiter.join();
  EXPECT_EQ(b.used(), 3 * kMiB);

  std::promise<bool> refused;
  std::thread blocked([&] { refused.set_value(second.take(4 * kMiB)); });
  auto closedResult = refused.get_future();
  EXPECT_EQ(closedResult.wait_for(100ms), std::future_status::timeout);
  second.close();
  ASSERT_EQ(closedResult.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(closedResult.get());
  blocked.join();
  EXPECT_EQ(b.used(), 1 * kMiB);
  first.close();
  EXPECT_EQ(b.used(), 0u);
  // A connection holding nothing goes on with a piece larger than its share.
  AnswerCharge large(&b, b.account());
  EXPECT_TRUE(large.take(6 * kMiB));
}

// A writer streaming through a queue takes room before it keeps bytes;
// once the queue is closed (the client has gone) every write returns 0 and
// keeps nothing, and the bytes that left are what the connection counted.
TEST(AnswerBudget, AWriterWhoseClientHasGoneTakesNothingMore) {
  AnswerBudget b(64 * kMiB, 8 * kMiB);
  auto q = std::make_shared<wire::PieceQueue>(
      64 * kMiB, [] {}, std::make_shared<AnswerCharge>(&b, b.account()));
  wire::BufferedWriter w;
  w.streamTo(q.get(), kMiB);
  EXPECT_TRUE(w.awaitRoom(kMiB));
  EXPECT_EQ(w.writeOwned(std::string(kMiB, 'a')), kMiB);
  EXPECT_EQ(w.write(std::string(10, 'b')), 10u);
  EXPECT_GE(b.used(), kMiB + 10);
  auto piece = q->pop();
  ASSERT_TRUE(piece.has_value());
  q->charge()->sent(piece->size());
  q->charge()->release(piece->size());
  EXPECT_FALSE(w.gone());
  q->close();
  EXPECT_TRUE(w.gone());
  EXPECT_EQ(w.write("more"), 0u);
  EXPECT_EQ(w.writeOwned(std::string(kMiB, 'c')), 0u);
  EXPECT_FALSE(w.awaitRoom(kMiB));
  EXPECT_TRUE(w.body().empty());
  EXPECT_EQ(w.sentBytes(), kMiB);
  EXPECT_EQ(b.used(), 0u);
}

// Clients that take nothing, or a byte at a time, hold no more than the
// connection's share while they stay, and nothing soon after they leave;
// the handlers stop.
TEST(AnswerBudget, ReadersThatTakeNothingHoldTheShareAndFreeItWhenTheyLeave) {
  struct Case {
    const char* name;
    enum { H2Closed, H2Dribble, Http1Unread } client;
    bool leaves;
  };
  const Case cases[] = {
      {"h2 window 0, stays", Case::H2Closed, false},        {"h2 window 0, leaves", Case::H2Closed, true},
      {"h2 1-byte windows, stays", Case::H2Dribble, false}, {"h2 1-byte windows, leaves", Case::H2Dribble, true},
      {"http/1.1 unread, stays", Case::Http1Unread, false}, {"http/1.1 unread, leaves", Case::Http1Unread, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cert cert;
    LongAnswer a;
    const bool h2 = c.client != Case::Http1Unread;
    TestServer s(a.handler(), smallBudget(h2 ? cert.tls() : ServerConfig{}));
    const ServerConfig cfg = smallBudget({});
    constexpr int kStreams = 8;
    std::future<std::string> client;
    std::unique_ptr<RawConn> raw;
    if (h2) {
      // Stays 4 s, long enough to be seen holding; or leaves after 2 s.
      const std::string args = "hold " + std::to_string(s.port()) + " /big " + std::to_string(kStreams) +
                               (c.client == Case::H2Closed ? " 0 " : " 1 ") + (c.leaves ? "2" : "4");
      client = std::async(std::launch::async, [args] { return misbehave(args); });
    } else {
      raw = std::make_unique<RawConn>(s.port());
      raw->send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    // The handlers fill the share and wait there.
    ASSERT_TRUE(eventually([&] { return s.server().heldAnswerBytes() >= 2 * kMiB && a.running.load() > 0; }, 5s))
        << s.server().heldAnswerBytes();
    std::this_thread::sleep_for(300ms);  // real time: handlers that overran the share would show meanwhile
    EXPECT_LE(s.server().heldAnswerBytes(), cfg.maxConnectionAnswerBytes) << s.server().heldAnswerBytes();
    EXPECT_LT(a.written.load(), a.pieces * (h2 ? kStreams : 1)) << "nothing waited";
    if (!c.leaves && h2) {
      std::this_thread::sleep_for(500ms);  // real time: a client that stays, seen holding for a while
      EXPECT_LE(s.server().heldAnswerBytes(), cfg.maxConnectionAnswerBytes);
    }
    const auto left = std::chrono::steady_clock::now();
    if (h2) {
      std::string out = client.get();
      EXPECT_NE(out.find("left"), std::string::npos) << out;
    } else {
      raw->reset();
    }
    // The client's close ends every answer at once.
    EXPECT_TRUE(eventually([&] { return s.server().heldAnswerBytes() == 0 && a.running.load() == 0; }, 2s))
        << "held " << s.server().heldAnswerBytes() << ", handlers " << a.running.load() << " after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left).count()
        << " ms";
    EXPECT_GT(a.stopped.load(), 0);
  }
}

// A stream reset by its client stops its handler at its next piece, and
// the request line gives status 499 and the bytes that left: the client's
// window, no more.
TEST(AnswerBudget, AResetStreamStopsItsHandlerAndItsLineSaysWhatLeft) {
  Cert cert;
  LongAnswer a;
  qb::testing::LogCapture logs;
  TestServer s(observe(a.handler()), smallBudget(cert.tls()));
  std::string out = misbehave("cancel " + std::to_string(s.port()) + " /big 1");
  EXPECT_NE(out.find("bytes 65535\n"), std::string::npos) << out;
  ASSERT_TRUE(eventually([&] { return a.running.load() == 0 && a.stopped.load() == 1; }, 2s)) << a.running.load();
  EXPECT_LT(a.written.load(), a.pieces);
  EXPECT_TRUE(eventually([&] { return s.server().heldAnswerBytes() == 0; }, 2s));
  auto lines = logs.withMessage("request");
  ASSERT_EQ(lines.size(), 1u) << logs.text();
  EXPECT_NE(lines[0].find("path=/big status=499 bytes=65535 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("note=\"client left before the end of its answer\""), std::string::npos) << lines[0];
}

// The same over HTTP/1.1: a client that resets its connection midway.
TEST(AnswerBudget, AnHttp1ClientThatLeavesStopsItsHandler) {
  LongAnswer a;
  qb::testing::LogCapture logs;
  TestServer s(observe(a.handler()), smallBudget({}));
  {
    RawConn c(s.port());
    c.send("GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    c.readN(256 * 1024);
    c.reset();
  }
  ASSERT_TRUE(eventually([&] { return a.running.load() == 0 && a.stopped.load() == 1; }, 2s));
  EXPECT_LT(a.written.load(), a.pieces);
  ASSERT_TRUE(eventually([&] { return logs.withMessage("request").size() == 1; }, 2s)) << logs.text();
  auto line = logs.withMessage("request")[0];
  EXPECT_NE(line.find("status=499"), std::string::npos) << line;
  auto at = line.find("bytes=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_LT(std::stoull(line.substr(at + 6)), a.pieces * kMiB) << line;
}

// A stalled answer resets its stream alone: the connection answers the
// next stream.
TEST(AnswerBudget, AStalledStreamIsResetAndTheConnectionGoesOn) {
  Cert cert;
  ServerConfig cfg = cert.tls();
  cfg.writeStallTimeout = 1s;
  LongAnswer a;
  TestServer s(a.handler(), cfg);
  std::string out = misbehave("stall-among " + std::to_string(s.port()) + " /big /next");
  EXPECT_NE(out.find("reset 8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status 200\nbody ok\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("goaway"), std::string::npos) << out;
  EXPECT_TRUE(eventually([&] { return a.running.load() == 0; }, 2s));
}

// Frames against the stream rules end the connection; a header block left
// unfinished gets the time of an HTTP/1 head.
TEST(AnswerBudget, StreamRulesOverHttp2) {
  struct Case {
    const char* name;
    std::string args;  // after the port
    std::string want;
  };
  const Case cases[] = {
      {"a stream below one opened", "backwards /next", "status 200\nbody ok\ngoaway 1\n"},
      {"a header block left open", "open-block", "closed\n"},
  };
  for (const auto& c : cases) {
    Cert cert;
    ServerConfig cfg = cert.tls();
    cfg.readHeaderTimeout = 500ms;
    LongAnswer a;
    TestServer s(a.handler(), cfg);
    const auto began = std::chrono::steady_clock::now();
    std::string args = c.args;
    args.insert(args.find(' ') == std::string::npos ? args.size() : args.find(' '), " " + std::to_string(s.port()));
    std::string out = misbehave(args);
    EXPECT_NE(out.find(c.want), std::string::npos) << c.name << ": " << out;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << c.name;
  }
}

}  // namespace
