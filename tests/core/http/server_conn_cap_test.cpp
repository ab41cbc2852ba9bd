// The connection cap under clients that hoard connections: at the cap, idle
// keep-alive connections make room, oldest first, while requests in
// progress and connections that have sent nothing yet keep theirs; one
// client address holds at most its share. Spoken on the wire against
// 127.0.0.1 and 127.0.0.2 (loopback, a second client address) with a small
// cap injected.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/base/text.hpp"
#include "core/http/frame_support.hpp"
#include "core/http/server.hpp"
#include "core/http/server_internal.hpp"
#include "core/http/server_support.hpp"
#include "support/latch.hpp"

using namespace std::chrono_literals;
using namespace qb;
using namespace qb::http;
using qbtest::eventually;
using qbtest::Latch;
using qbtest::RawConn;
using qbtest::runProgram;
using qbtest::TestServer;

namespace {

constexpr char kKeepAlive[] = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr char kWait[] = "GET /wait HTTP/1.1\r\nHost: a\r\n\r\n";
constexpr char kClose[] = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";

// "/wait" holds its worker until the latch opens; every path answers "ok".
struct Site {
  std::atomic<int> requests{0};
  std::atomic<int> waiting{0};
  Latch release;
  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      ++requests;
      if (r.path == "/wait") {
        ++waiting;
        release.wait();
      }
      w.write("ok");
    };
  }
};

// Everything a new connection from `from` gets for request until the server
// closes it; empty when it was closed at accept.
std::string answerTo(uint16_t port, const char* from, const std::string& request) {
  try {
    RawConn c(port, from);
    c.send(request);
    return c.readAll();
  } catch (const std::exception&) {
    return "";
  }
}

bool served(const std::string& answer) { return hasPrefix(answer, "HTTP/1.1 200 "); }

std::string misbehave(const std::string& args) {
  return runProgram("/usr/bin/python3 " QB_SOURCE_DIR "/tests/core/http/h2_misbehave.py " + args);
}

}  // namespace

TEST(ServerConnectionCap, TheShareOfOneAddressFollowsTheCap) {
  struct Case {
    size_t cap, configured;
    bool trustedProxy;
    size_t want;
  } cases[] = {
      {4096, 0, false, 256},      // the default cap
      {896, 0, false, 112},       // under a descriptor limit of 1024: an eighth
      {64, 0, false, 8},          // never below what one browser opens
      {16, 0, false, 8},          //
      {3, 0, false, 3},           // nor above the cap
      {4096, 4, false, 4},        // configured
      {4096, 0, true, SIZE_MAX},  // behind a trusted proxy: none
      {4096, 4, true, SIZE_MAX},  //
  };
  for (const auto& c : cases)
    EXPECT_EQ(connectionShare(c.cap, c.configured, c.trustedProxy), c.want)
        << "cap " << c.cap << " configured " << c.configured << " trusted " << c.trustedProxy;
}

TEST(ServerConnectionCap, AnAddressKeyIsTheIpWithIpv4MappedAsIpv4) {
  struct Case {
    const char *ip, *want;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8::7", "2001:db8::7"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::addressKey(boost::asio::ip::make_address(c.ip)), c.want) << c.ip;
}

// How a connection held before the new one is left.
enum class Held {
  Idle,    // answered one GET, kept alive
  Busy,    // its request waits for a worker that the test holds
  Silent,  // has sent nothing yet
};

TEST(ServerConnectionCap, IdleConnectionsMakeRoomOldestFirst) {
  using enum Held;
  struct Case {
    const char* name;
    std::vector<Held> held;  // in the order they connect; as many as the cap
    int closed;              // the one closed for the new one; -1: the new one is refused
    const char* warning;
  } cases[] = {
      {"all idle",
       {Idle, Idle, Idle, Idle, Idle, Idle, Idle, Idle},
       0,
       "http: open connection limit reached; closing idle connections to make room"},
      {"the oldest busy",
       {Busy, Idle, Idle, Idle, Idle, Idle, Idle, Idle},
       1,
       "http: open connection limit reached; closing idle connections to make room"},
      {"none idle",
       {Silent, Busy, Silent, Busy, Silent, Busy, Silent, Busy},
       -1,
       "http: open connection limit reached; refusing new connections"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qb::testing::LogCapture logs;
    Site site;
    ServerConfig cfg;
    cfg.maxConnections = c.held.size();  // its share by the rule: all of it
    TestServer s(site.handler(), cfg);
    std::vector<std::unique_ptr<RawConn>> held;
    int busy = 0;
    for (Held h : c.held) {
      held.push_back(std::make_unique<RawConn>(s.port()));
      if (h == Idle) {
        held.back()->send(kKeepAlive);
        held.back()->readUntil("ok");
      } else if (h == Busy) {
        held.back()->send(kWait);
        ++busy;
        ASSERT_TRUE(eventually([&] { return site.waiting.load() == busy; }));
      }
    }

    // From another address: the held ones fill their address's share too.
    std::string fresh = answerTo(s.port(), "127.0.0.2", kClose);
    EXPECT_EQ(served(fresh), c.closed >= 0) << fresh;
    EXPECT_EQ(logs.withMessage(c.warning).size(), 1u);
    site.release.open();
    for (size_t i = 0; i < held.size(); ++i) {
      auto& conn = *held[i];
      if (static_cast<int>(i) == c.closed) {
        EXPECT_EQ(conn.readAll(), "") << "connection " << i << " was not closed";
      } else if (c.held[i] == Busy) {
        EXPECT_NO_THROW(conn.readUntil("ok")) << "busy connection " << i << " lost its answer";
      } else if (c.held[i] == Idle) {
        conn.send(kKeepAlive);
        EXPECT_NO_THROW(conn.readUntil("ok")) << "idle connection " << i << " was closed";
      }
    }
  }
}

TEST(ServerConnectionCap, AnIdleHttp2ConnectionMakesRoom) {
  qb::testing::LogCapture logs;
  qbtest::TestCert cert;
  ServerConfig cfg = cert.tls();
  cfg.maxConnections = 1;
  cfg.maxConnectionsPerAddress = 2;  // the cap, not the share, is what this shows
  Site site;
  TestServer s(site.handler(), cfg);
  // One GET, then it waits (up to 20 s) for the connection to end.
  auto h2 = std::async(std::launch::async, [&] { return misbehave("paced " + std::to_string(s.port()) + " /x 1 0"); });
  ASSERT_TRUE(eventually([&] { return site.requests.load() == 1; }, 20s));
  // Refused while its request is open; once its stream has ended it gives
  // way. Plain text to the TLS port is answered 400 by a connection let in.
  EXPECT_TRUE(eventually([&] { return hasPrefix(answerTo(s.port(), nullptr, kClose), "HTTP/1.0 400 "); }, 20s));
  std::string out = h2.get();
  EXPECT_NE(out.find("status 200"), std::string::npos) << out;
  EXPECT_NE(out.find("closed"), std::string::npos) << out;
  EXPECT_EQ(logs.withMessage("http: open connection limit reached; closing idle connections to make room").size(), 1u);
}

TEST(ServerConnectionCap, OneAddressHoldsItsShare) {
  qb::testing::LogCapture logs;
  Site site;
  ServerConfig cfg;
  cfg.maxConnections = 16;
  cfg.maxConnectionsPerAddress = 4;
  TestServer s(site.handler(), cfg);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1"));
    held.back()->send(kKeepAlive);
    held.back()->readUntil("ok");
  }
  // Beyond the share: closed at accept, though the cap has room and the
  // address's own connections are idle.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(answerTo(s.port(), "127.0.0.1", kClose), "") << "connection " << i + 5;
  auto warned = logs.withMessage("http: connections from one address over its share; refusing them");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("127.0.0.1"), std::string::npos) << warned[0];
  // Another address is served.
  EXPECT_TRUE(served(answerTo(s.port(), "127.0.0.2", kClose)));
  // None of the share's connections was closed for the refused ones.
  for (auto& c : held) {
    c->send(kKeepAlive);
    EXPECT_NO_THROW(c->readUntil("ok"));
  }
  // A connection given back makes room for the address.
  held.pop_back();
  EXPECT_TRUE(eventually([&] { return served(answerTo(s.port(), "127.0.0.1", kClose)); }));
}

TEST(ServerConnectionCap, NoShareBehindATrustedProxy) {
  qb::testing::LogCapture logs;
  Site site;
  ServerConfig cfg;
  cfg.maxConnections = 16;
  cfg.maxConnectionsPerAddress = 4;
  cfg.trustProxy = true;  // every client comes from the proxy's address
  TestServer s(site.handler(), cfg);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConn>(s.port(), "127.0.0.1"));
    held.back()->send(kKeepAlive);
    EXPECT_NO_THROW(held.back()->readUntil("ok")) << "connection " << i + 1;
  }
  EXPECT_TRUE(logs.withMessage("http: connections from one address over its share; refusing them").empty());
}
