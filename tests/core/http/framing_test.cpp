// How an HTTP/1 request is framed on the wire, spoken with raw sockets
// against 127.0.0.1: chunked framing within its bounds, Transfer-Encoding
// as RFC 9112 has it, trailer fields kept out of the header fields, empty
// lines before a request, heads still arriving charged to the budget, and
// 100 Continue only for a caller the role gate lets pass.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/text.hpp"
#include "core/http/admission.hpp"
#include "core/http/mux.hpp"
#include "core/http/server.hpp"
#include "core/http/server_support.hpp"
#include "core/http/tls_stream.hpp"
#include "identity/login_support.hpp"

using namespace std::chrono_literals;
using namespace qb;
using namespace qb::http;
using qbtest::eventually;
using qbtest::RawConn;
using qbtest::TestServer;

namespace {

// The answers in what a connection read until it closed.
size_t answersIn(const std::string& out) {
  size_t n = 0;
  for (size_t at = out.find("HTTP/1.1 "); at != std::string::npos; at = out.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

std::string chunkedPost(const std::string& chunks, const std::string& extra = "") {
  return "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n" + extra + "\r\n" + chunks;
}

// A server that counts what it ran and keeps the last request's fields.
struct Recording {
  std::atomic<int> runs{0};
  std::atomic<int> hidden{0};  // requests for /hidden
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      ++runs;
      if (r.path == "/hidden") ++hidden;
      {
        std::lock_guard lk(mu);
        fields = r.headers.items();
        body = r.body;
      }
      w.write("seen " + r.path + " " + std::to_string(r.body.size()));
    };
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Chunked framing

TEST(Http1Framing, ChunkLinesAndTrailersOverTheirBoundsAreRefusedAndClosed) {
  Recording rec;
  TestServer s(rec.handler());
  const std::string ext(5000, 'e');
  const std::string trailer = "X-T: " + std::string((1u << 20) + 8192, 't') + "\r\n";  // over 1 MiB + 4 KiB
  struct Case {
    std::string name;
    std::string request;
    int want;
  } cases[] = {
      {"an extension over 4 KiB", chunkedPost("1;" + ext + "\r\na\r\n0\r\n\r\n"), 400},
      {"an extension over 4 KiB, its line unfinished", chunkedPost("1;" + ext), 400},
      {"an extension over 4 KiB on the last chunk", chunkedPost("1\r\na\r\n0;" + ext + "\r\n\r\n"), 400},
      {"a size line of 5,000 leading zeros", chunkedPost(std::string(5000, '0') + "1\r\na\r\n0\r\n\r\n"), 400},
      {"leading zeros, the line unfinished", chunkedPost(std::string(5000, '0')), 400},
      {"a trailer section over the header limit", chunkedPost("1\r\na\r\n0\r\n" + trailer + "\r\n"), 400},
      {"a trailer section over the header limit, unfinished", chunkedPost("1\r\na\r\n0\r\n" + trailer), 400},
      {"a small extension and trailer", chunkedPost("1;name=v\r\na\r\n0\r\nX-T: t\r\n\r\n", "Connection: close\r\n"),
       200},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.send(c.request);
    std::string out;
    ASSERT_NO_THROW(out = conn.readAll()) << c.name;  // the server closes
    EXPECT_TRUE(hasPrefix(out, "HTTP/1.1 " + std::to_string(c.want) + " ")) << c.name << ": " << out.substr(0, 200);
    EXPECT_EQ(answersIn(out), 1u) << c.name;
  }
  EXPECT_EQ(rec.runs.load(), 1);
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.body, "a");
}

// A Transfer-Encoding that does not end in chunked, applied once, frames
// nothing: the request is refused and the connection closed, so that the
// bytes behind the head never run as a request of their own.
TEST(Http1Framing, ATransferEncodingOtherThanChunkedIsAnsweredOnceAndCloses) {
  Recording rec;
  TestServer s(rec.handler());
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string fields;
    int want;
  } cases[] = {
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: deflate\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.send("POST /x HTTP/1.1\r\nHost: a\r\n" + c.fields + "\r\n" + hidden);
    std::string out = conn.readAll();
    EXPECT_TRUE(hasPrefix(out, "HTTP/1.1 " + std::to_string(c.want) + " ")) << c.fields << out.substr(0, 200);
    EXPECT_EQ(answersIn(out), 1u) << c.fields << out;
  }
  EXPECT_EQ(rec.runs.load(), 0);
  EXPECT_EQ(rec.hidden.load(), 0);
  // HTTP/1.0 has no transfer codings: its framing is faulty.
  RawConn old(s.port());
  old.send("POST /x HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + hidden);
  std::string out = old.readAll();
  EXPECT_TRUE(hasPrefix(out, "HTTP/1.1 400 ")) << out;
  EXPECT_EQ(rec.runs.load(), 0);
}

// Trailer fields never join the header fields: no credentials, no Host,
// no forwarding address, no cookie comes from them.
TEST(Http1Framing, TrailerFieldsAreNeverSeenAsHeaderFields) {
  Recording rec;
  ServerConfig cfg;
  cfg.trustProxy = true;
  TestServer s(rec.handler(), cfg);
  struct Case {
    std::string trailer;
    std::string name;
  } cases[] = {
      {"Authorization: Bearer qbt_trailer", "Authorization"},
      {"Host: other.example", "Host"},
      {"X-Forwarded-For: 127.0.0.99", "X-Forwarded-For"},
      {"Cookie: qb_session=from-trailer", "Cookie"},
  };
  for (const auto& c : cases) {
    RawConn conn(s.port());
    conn.send(chunkedPost("2\r\nok\r\n0\r\n" + c.trailer + "\r\n\r\n",
                          "Connection: close\r\nX-Forwarded-For: 127.0.0.7\r\n"));
    std::string out = conn.readAll();
    EXPECT_TRUE(hasPrefix(out, "HTTP/1.1 200 ")) << c.trailer << ": " << out.substr(0, 200);
    std::lock_guard lk(rec.mu);
    std::vector<std::string> seen;
    for (const auto& [k, v] : rec.fields)
      if (asciiEqualFold(k, c.name)) seen.push_back(v);
    if (c.name == "Host") {
      EXPECT_EQ(seen, std::vector<std::string>{"a"}) << c.trailer;
    } else if (c.name == "X-Forwarded-For") {
      EXPECT_EQ(seen, std::vector<std::string>{"127.0.0.7"}) << c.trailer;
    } else {
      EXPECT_TRUE(seen.empty()) << c.trailer << ": " << (seen.empty() ? "" : seen[0]);
    }
    EXPECT_EQ(rec.body, "ok") << c.trailer;
  }
}

// RFC 9112 section 2.2: empty lines before a request line are passed over,
// before the first request and between two.
TEST(Http1Framing, EmptyLinesBeforeARequestLineAreIgnored) {
  Recording rec;
  TestServer s(rec.handler());
  for (std::string before : {"\r\n", "\r\n\r\n"}) {
    RawConn conn(s.port());
    conn.send(before + "GET /one HTTP/1.1\r\nHost: a\r\n\r\n" + before +
              "GET /two HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    std::string out = conn.readAll();
    EXPECT_EQ(answersIn(out), 2u) << out;
    EXPECT_NE(out.find("seen /one"), std::string::npos) << out;
    EXPECT_NE(out.find("seen /two"), std::string::npos) << out;
    EXPECT_EQ(out.find(" 400 "), std::string::npos) << out;
  }
}

// ---------------------------------------------------------------------------
// Heads still arriving

namespace {

// A TLS client that has sent part of a head and waits.
class TlsHolder {
 public:
  TlsHolder(SSL_CTX* ctx, uint16_t port, const std::string& bytes) : fd_(qbtest::connectLoopback(port)) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    size_t n = 0;
    ok_ = ok_ && SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1 && n == bytes.size();
    ERR_clear_error();
  }
  ~TlsHolder() {
    SSL_free(ssl_);
    ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
};

}  // namespace

// A head still arriving is charged all it holds: its read buffer, and over
// TLS the record space below it; the buffer grows in few steps, so the
// charge stays near what the head has sent.
TEST(Http1Framing, UnfinishedHeadsAreChargedForTheirStoragePlainAndOverTls) {
  constexpr size_t kLine = 100000;
  constexpr int kHolders = 4;
  const std::string part = "GET /x HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(kLine, 'h');
  {
    ServerConfig cfg;
    TestServer s([](ResponseWriter& w, Request&) { w.write("ok"); }, cfg);
    std::vector<std::unique_ptr<RawConn>> holders;
    for (int i = 0; i < kHolders; ++i) {
      holders.push_back(std::make_unique<RawConn>(s.port()));
      holders.back()->send(part);
    }
    ASSERT_TRUE(eventually([&] { return s.server().heldRequestBytes() >= kHolders * kLine; }))
        << s.server().heldRequestBytes();
    // Steps of half the capacity: the buffer is at most one and a half
    // times what it holds and the room for one read.
    EXPECT_LE(s.server().heldRequestBytes(), kHolders * 3 * (kLine + 16384) / 2) << s.server().heldRequestBytes();
    holders.clear();
    EXPECT_TRUE(eventually([&] { return s.server().heldRequestBytes() == 0; }));
  }
  qbtest::TestCert cert;
  TestServer s([](ResponseWriter& w, Request&) { w.write("ok"); }, cert.tls());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<std::unique_ptr<TlsHolder>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<TlsHolder>(ctx, s.port(), part));
    ASSERT_TRUE(holders.back()->ok());
  }
  const size_t below = detail::TlsStream::kReadingFootprint;
  ASSERT_TRUE(eventually([&] { return s.server().heldRequestBytes() >= kHolders * (kLine + below); }))
      << s.server().heldRequestBytes();
  holders.clear();
  EXPECT_TRUE(eventually([&] { return s.server().heldRequestBytes() == 0; }));
  SSL_CTX_free(ctx);
}

// ---------------------------------------------------------------------------
// Expect: 100-continue and the role gate

namespace {

// A table of one gated route and one public one, as the agent builds its
// own: the gate refuses a caller without X-Who at once (401), one that is
// "low" after a step that blocks (403), and lets the others pass.
struct GatedTable {
  std::shared_ptr<ServeMux> mux = std::make_shared<ServeMux>();
  std::atomic<int> routeRuns{0};

  GatedTable() {
    Handler route = [this](ResponseWriter& w, Request& r) {
      ++routeRuns;
      w.write("took " + std::to_string(r.body.size()));
    };
    qb::GatedRoute gated = qbtest::gateShaped(route, "who are you");
    mux->handle("POST /op", gated.handler, Placement::Local, {gated.check, {}});
    mux->handle("POST /open", route, Placement::Local);
  }
  std::unique_ptr<Server> serve(std::thread& serving) {
    ServerConfig cfg;
    cfg.addr = "127.0.0.1:0";
    auto srv = std::make_unique<Server>(
        cfg, [m = mux](ResponseWriter& w, Request& r) { m->serve(w, r); },
        [m = mux](Request& r) { return m->admit(r); });
    srv->listen();
    serving = std::thread([s = srv.get()] { s->serve(); });
    return srv;
  }
};

std::string expecting(const std::string& path, const std::string& who) {
  return "POST " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nExpect: 100-continue\r\n" +
         (who.empty() ? "" : "X-Who: " + who + "\r\n") + "\r\n";
}

}  // namespace

TEST(Http1Framing, OnlyACallerTheGateAdmitsIsAskedForItsBody) {
  GatedTable table;
  std::thread serving;
  auto srv = table.serve(serving);
  struct Refused {
    std::string who;
    int want;
  } refused[] = {
      {"", 401},     // refused here, on the I/O thread
      {"low", 403},  // refused after a step that blocks: on a worker
  };
  for (const auto& c : refused) {
    // Never told to go on; the connection ends after the refusal.
    RawConn conn(srv->port());
    conn.send(expecting("/op", c.who));
    std::string out = conn.readAll();
    EXPECT_TRUE(hasPrefix(out, "HTTP/1.1 " + std::to_string(c.want) + " ")) << c.who << ": " << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << c.who << ": " << out;
    EXPECT_EQ(answersIn(out), 1u) << c.who << ": " << out;
  }
  EXPECT_EQ(table.routeRuns.load(), 0);
  struct Admitted {
    std::string path, who;
  } admitted[] = {
      {"/op", "admin"},  // admitted: asked for the body, which the route gets
      {"/open", ""},     // no gate: as before
  };
  for (const auto& c : admitted) {
    RawConn conn(srv->port());
    conn.send(expecting(c.path, c.who));
    EXPECT_EQ(conn.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << c.path << " " << c.who;
    conn.send("hello");
    std::string head = conn.readUntil("\r\n\r\n");
    EXPECT_TRUE(hasPrefix(head, "HTTP/1.1 200 ")) << c.path << " " << c.who << head;
    EXPECT_EQ(conn.readUntil("took 5"), "took 5") << c.path;
  }
  EXPECT_EQ(table.routeRuns.load(), 2);
  srv->shutdown(std::chrono::steady_clock::now() + 5s);
  serving.join();
}

// The same over the agent's own table: an anonymous caller of an operator
// route has its 401 and a viewer its 403 without a 100 Continue, a
// signed-in operator is asked for the body and answered; a trailer's
// credentials count for nothing.
class AgentFraming : public qb::testing::AgentFixture {
 protected:
  uint16_t port() const { return static_cast<uint16_t>(std::stoi(base_.substr(base_.rfind(':') + 1))); }
};

TEST_F(AgentFraming, AnAnonymousCallerOfAnOperatorRouteIsRefusedBeforeItsBody) {
  auto op = addToken("op", RoleOperator);
  const std::string body = R"([{"op":"set","path":["system","host-name","r1"]}])";
  auto post = [&](const std::string& extra) {
    return "POST /api/stage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n" + extra + "\r\n";
  };
  auto viewer = addToken("viewer", RoleViewer);
  struct Refused {
    std::string fields;
    int want;
  } refused[] = {
      {"", 401}, {"Authorization: Bearer " + viewer.bearer + "\r\n", 403},  // audited, on a worker
  };
  for (const auto& c : refused) {
    RawConn conn(port());
    conn.send(post(c.fields));
    std::string out = conn.readAll();
    EXPECT_TRUE(hasPrefix(out, "HTTP/1.1 " + std::to_string(c.want) + " ")) << c.want << ": " << out;
    EXPECT_EQ(out.find("100 Continue"), std::string::npos) << c.want << ": " << out;
  }
  size_t denials = 0;
  for (const auto& e : audit())
    if (e.operation == "denied POST /api/stage") ++denials;
  EXPECT_EQ(denials, 1u);  // the refusal ran once
  {
    RawConn conn(port());
    conn.send(post("Authorization: Bearer " + op.bearer + "\r\n"));
    EXPECT_EQ(conn.readUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.send(body);
    std::string head = conn.readUntil("\r\n\r\n");
    EXPECT_TRUE(hasPrefix(head, "HTTP/1.1 200 ")) << head;
  }
  {
    // Credentials sent only as a trailer.
    RawConn conn(port());
    char size[16];
    std::snprintf(size, sizeof size, "%zx", body.size());
    conn.send(
        "POST /api/stage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
        std::string(size) + "\r\n" + body + "\r\n0\r\nAuthorization: Bearer " + op.bearer + "\r\n\r\n");
    std::string out = conn.readAll();
    EXPECT_TRUE(hasPrefix(out, "HTTP/1.1 401 ")) << out.substr(0, 300);
  }
}
