// The server's TLS stream: large bodies each way and an upload running
// while a download does, through the real server; and the stream itself
// against a blocking OpenSSL client, for how a connection ends. Loopback
// only.
#include "core/http/tls_stream.hpp"

#include <gtest/gtest.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/error.hpp>

#include "core/base/text.hpp"
#include "core/http/curl_support.hpp"
#include "core/http/server.hpp"
#include "core/http/server_support.hpp"

using namespace std::chrono_literals;
using namespace qb::http;
using qbtest::TestCert;
using qbtest::TestServer;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// One request on its own easy handle, set up for the test certificate.
struct Transfer {
  Transfer(const TestCert& cert, const std::string& url, long version, const std::string* body) : h(curl_easy_init()) {
    qbtest::setTransfer(h, url, version, cert.cert(), 60000L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, qbtest::collectBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
  }
  ~Transfer() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
  }
  long status() {
    long s = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &s);
    return s;
  }
  long version() {
    long v = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &v);
    return v;
  }
  CURL* h;
  curl_slist* headers = nullptr;
  std::string answer;
};

// Echoes the body of a POST; a GET gets size bytes from the query's seed.
void echoOrSend(ResponseWriter& w, Request& r) {
  if (r.method == "POST") {
    w.write(r.body);
    return;
  }
  w.write(randomBytes(std::stoul(r.rawQuery), 7));
}

}  // namespace

TEST(TlsStream, CarriesLargeBodiesEachWay) {
  TestCert cert;
  TestServer s(echoOrSend, cert.tls());
  const std::string body = randomBytes(6 << 20, 1);
  struct Case {
    const char* name;
    long version, want;
  };
  for (const auto& c : std::vector<Case>{{"HTTP/1.1", CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1},
                                         {"HTTP/2", CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_0}}) {
    Transfer up(cert, s.url("/echo"), c.version, &body);
    ASSERT_EQ(curl_easy_perform(up.h), CURLE_OK) << c.name;
    EXPECT_EQ(up.version(), c.want) << c.name;
    EXPECT_EQ(up.status(), 200) << c.name;
    EXPECT_TRUE(up.answer == body) << c.name << ": " << up.answer.size() << " bytes back of " << body.size();
    Transfer down(cert, s.url("/send?" + std::to_string(5 << 20)), c.version, nullptr);
    ASSERT_EQ(curl_easy_perform(down.h), CURLE_OK) << c.name;
    EXPECT_TRUE(down.answer == randomBytes(5 << 20, 7)) << c.name << ": " << down.answer.size() << " bytes";
  }
}

// Over one HTTP/2 connection the server reads an upload while it writes a
// download: a read and a write of the stream outstanding together.
TEST(TlsStream, ReadsAnUploadWhileWritingADownload) {
  TestCert cert;
  TestServer s(echoOrSend, cert.tls());
  const std::string body = randomBytes(8 << 20, 2);
  Transfer down(cert, s.url("/send?" + std::to_string(8 << 20)), CURL_HTTP_VERSION_2TLS, nullptr);
  Transfer up(cert, s.url("/echo"), CURL_HTTP_VERSION_2TLS, &body);
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_add_handle(m, down.h);
  curl_multi_add_handle(m, up.h);
  int running = 1;
  while (running > 0) {
    ASSERT_EQ(curl_multi_perform(m, &running), CURLM_OK);
    if (running > 0) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
  }
  std::vector<CURLcode> results;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE) results.push_back(msg->data.result);
  curl_multi_remove_handle(m, down.h);
  curl_multi_remove_handle(m, up.h);
  curl_multi_cleanup(m);
  EXPECT_EQ(results, (std::vector<CURLcode>{CURLE_OK, CURLE_OK}));
  long connects = 0, more = 0;
  curl_easy_getinfo(down.h, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(up.h, CURLINFO_NUM_CONNECTS, &more);
  EXPECT_EQ(connects + more, 1);  // one connection carried both
  EXPECT_EQ(down.version(), CURL_HTTP_VERSION_2_0);
  EXPECT_TRUE(down.answer == randomBytes(8 << 20, 7)) << down.answer.size() << " bytes down";
  EXPECT_TRUE(up.answer == body) << up.answer.size() << " bytes back";
}

// ---------------------------------------------------------------------------
// The stream alone: one connection accepted on 127.0.0.1, read until it
// ends, against a blocking OpenSSL client.

namespace {

struct Ending {
  std::string read;  // the plaintext that arrived
  beast::error_code ec;
};

asio::awaitable<void> readUntilEnd(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> ctx,
                                   std::chrono::milliseconds timeout, std::shared_ptr<std::promise<Ending>> out) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto [aec, sock] = co_await acc->async_accept(tuple);
  Ending e;
  if (aec) {
    e.ec = aec;
    out->set_value(e);
    co_return;
  }
  qb::http::detail::TlsStream s(beast::tcp_stream(std::move(sock)), *ctx);
  s.next_layer().expires_after(10s);
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, tuple);
  e.ec = hec;
  char buf[100];
  while (!e.ec) {
    s.next_layer().expires_after(e.read.empty() ? 10s : timeout);  // the case's time-out once data came
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple);
    e.read.append(buf, n);
    e.ec = ec;
  }
  out->set_value(e);
}

// A blocking TLS client on a loopback socket; configure sets up its
// context, prepare its socket before it connects.
class Client : public qbtest::PieceReader {
 public:
  explicit Client(uint16_t port, const std::function<void(SSL_CTX*)>& configure = nullptr,
                  const std::function<void(int)>& prepare = nullptr)
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    if (configure) configure(ctx_);
    fd_ = qbtest::connectLoopback(port, prepare);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~Client() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  SSL* ssl() { return ssl_; }
  // Reads what is left until the connection ends; true when it ended with
  // the peer's close_notify.
  bool readsToCloseNotify(std::string& got) {
    got = std::move(pending_);
    pending_.clear();
    char buf[4096];
    for (;;) {
      size_t n = 0;
      if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) return SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
      got.append(buf, n);
    }
  }
  bool ok() const { return ok_; }
  bool write(std::string_view s) {
    size_t n = 0;
    return SSL_write_ex(ssl_, s.data(), s.size(), &n) == 1 && n == s.size();
  }
  void closeNotify() { SSL_shutdown(ssl_); }
  int fd() const { return fd_; }
  // Whether the next read finds the peer's close_notify.
  bool readsCloseNotify() {
    char b;
    size_t n = 0;
    return SSL_read_ex(ssl_, &b, 1, &n) == 0 && SSL_get_error(ssl_, 0) == SSL_ERROR_ZERO_RETURN;
  }

 private:
  void more() override {
    char buf[4096];
    size_t n = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) throw std::runtime_error("connection ended early");
    pending_.append(buf, n);
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

TEST(TlsStream, TellsHowThePeerEnded) {
  TestCert cert;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert.cert());
  ctx->use_private_key_file(cert.key(), asio::ssl::context::pem);
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });

  struct Case {
    const char* name;
    std::function<void(Client&)> end;
    std::chrono::milliseconds timeout;
    beast::error_code want;
  };
  const std::vector<Case> cases{
      {"close_notify, then the TCP end",
       [](Client& c) {
         c.closeNotify();
         ::shutdown(c.fd(), SHUT_WR);
       },
       10s, asio::error::eof},
      {"the TCP end without close_notify", [](Client& c) { ::shutdown(c.fd(), SHUT_WR); }, 10s,
       asio::ssl::error::stream_truncated},
      // Three bytes of a record header, then nothing: the time-out ends it.
      {"a stall in the middle of a record", [](Client& c) { qbtest::sendAll(c.fd(), "\x17\x03\x03"); }, 200ms,
       beast::error::timeout},
  };
  for (const auto& c : cases) {
    auto acc = std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto out = std::make_shared<std::promise<Ending>>();
    auto ended = out->get_future();
    asio::co_spawn(ioc, readUntilEnd(acc, ctx, c.timeout, out), asio::detached);
    Client client(acc->local_endpoint().port());
    ASSERT_TRUE(client.ok()) << c.name;
    ASSERT_TRUE(client.write("hello")) << c.name;
    c.end(client);
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << c.name;
    auto e = ended.get();
    EXPECT_EQ(e.read, "hello") << c.name;
    EXPECT_EQ(e.ec, c.want) << c.name << ": " << e.ec.message();
    asio::post(ioc, [acc] { acc->close(); });
  }
  work.reset();
  runner.join();
}

// A client that stalls in the middle of a record while the server waits for
// its next request is still bounded by the idle time-out: the server closes.
TEST(TlsStream, AStallMidRecordMeetsTheIdleTimeOut) {
  TestCert cert;
  ServerConfig cfg = cert.tls();
  cfg.idleTimeout = 200ms;
  cfg.readHeaderTimeout = 300ms;
  TestServer s([](ResponseWriter& w, Request&) { w.write("ok"); }, cfg);
  Client c(s.port());
  ASSERT_TRUE(c.ok());
  timeval tv{20, 0};  // a server that never closes fails the test instead of hanging it
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  qbtest::sendAll(c.fd(), "\x17\x03\x03\x00");
  // The server ends the connection; whatever it sends first (tickets) is
  // read past.
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(c.fd(), buf, sizeof buf, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "errno " << errno;
}

// The websocket's closing hand-shake over TLS: the server answers the close
// frame, then sends close_notify before its TCP end.
TEST(TlsStream, AWebSocketCloseEndsWithCloseNotify) {
  TestCert cert;
  std::atomic<bool> handlerDone{false};
  TestServer s(
      [&](ResponseWriter&, Request& r) {
        auto ws = r.upgrade({});
        if (!ws) return;
        while (auto msg = ws->read())
          if (!ws->sendText("echo: " + *msg)) break;
        handlerDone = true;
      },
      cert.tls());
  Client c(s.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.write(qbtest::kHandshake + "\r\n"));
  auto head = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(qb::hasPrefix(head, "HTTP/1.1 101 Switching Protocols\r\n")) << head;
  ASSERT_TRUE(c.write(qbtest::maskedFrame(0x1, "hello")));
  EXPECT_EQ(qbtest::readFrame(c).payload, "echo: hello");
  ASSERT_TRUE(c.write(qbtest::maskedFrame(0x8, std::string("\x03\xe8", 2))));  // close, 1000
  EXPECT_EQ(qbtest::readFrame(c).opcode, 0x8);
  EXPECT_TRUE(c.readsCloseNotify());
  ::shutdown(c.fd(), SHUT_WR);  // the client's end of the TCP teardown
  EXPECT_TRUE(qbtest::eventually([&] { return handlerDone.load(); }));
}

// Every close the server makes announces itself: an answer ended by the
// close, an answer that closes, the server's own refusal, the idle time-out
// and the read time-outs (of a head, of a body, of a record begun) all end
// with close_notify, not a bare TCP end.
TEST(TlsStream, EveryCloseSendsCloseNotify) {
  TestCert cert;
  ServerConfig cfg = cert.tls();
  cfg.idleTimeout = 200ms;
  cfg.readHeaderTimeout = 200ms;
  cfg.readTimeout = 300ms;
  TestServer s([](ResponseWriter& w, Request&) { w.write("ok"); }, cfg);
  struct Case {
    const char* name;
    std::string request;  // sent over TLS; empty: none, the connection is left idle
    std::string raw;      // then sent below TLS, on the socket itself
    const char* status;   // what the answer begins with
  };
  const std::vector<Case> cases{
      {"an HTTP/1.0 answer", "GET / HTTP/1.0\r\n\r\n", "", "HTTP/1.1 200"},
      {"Connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "", "HTTP/1.1 200"},
      {"a bad request", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "", "HTTP/1.1 400"},
      {"the idle time-out", "", "", ""},
      {"the head read time-out", "GET / HTTP/1.1\r\nHost: x\r\n", "", ""},
      {"the body read time-out", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "", ""},
      {"a record begun and never ended", "", "\x17\x03\x03", ""},
  };
  for (const auto& c : cases) {
    Client client(s.port(), nullptr, [](int fd) {
      timeval tv{20, 0};  // a server that never closes fails the test instead of hanging it
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    ASSERT_TRUE(client.ok()) << c.name;
    if (!c.request.empty()) {
      ASSERT_TRUE(client.write(c.request)) << c.name;
    }
    if (!c.raw.empty()) qbtest::sendAll(client.fd(), c.raw);
    std::string answer;
    EXPECT_TRUE(client.readsToCloseNotify(answer)) << c.name;
    EXPECT_TRUE(qb::hasPrefix(answer, c.status)) << c.name << ": " << answer;
  }
}

// An HTTP/1.0 answer streamed without a length ends with the connection:
// close_notify follows only a whole body, so that a body cut short (its
// handler failed midway) cannot pass for complete.
TEST(TlsStream, AnHttp10BodyEndsWithCloseNotifyOnlyWhenWhole) {
  TestCert cert;
  const std::string big(2 << 20, 'x');  // streamed: past the mebibyte
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        w.write(big);
        if (r.path == "/cut") throw std::runtime_error("failed midway");
      },
      cert.tls());
  struct Case {
    const char* path;
    bool closeNotify;
  };
  for (const auto& c : std::vector<Case>{{"/whole", true}, {"/cut", false}}) {
    Client client(s.port(), nullptr, [](int fd) {
      timeval tv{20, 0};  // a server that never closes fails the test instead of hanging it
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    ASSERT_TRUE(client.ok()) << c.path;
    ASSERT_TRUE(client.write(std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n")) << c.path;
    std::string answer;
    EXPECT_EQ(client.readsToCloseNotify(answer), c.closeNotify) << c.path;
    EXPECT_TRUE(qb::hasPrefix(answer, "HTTP/1.1 200")) << c.path << ": " << answer.substr(0, 200);
    EXPECT_EQ(answer.find("Content-Length"), std::string::npos) << c.path;
  }
}

// A head still arriving over TLS holds a record half received below its
// own buffer: the request budget counts both, and gives both back once the
// head is in.
TEST(TlsStream, AHeadStillArrivingIsChargedForItsRecord) {
  TestCert cert;
  TestServer s([](ResponseWriter& w, Request&) { w.write("ok"); }, cert.tls());
  Client c(s.port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.write("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: aaaa"));
  // Its own buffer is a few KiB, the record's share more.
  size_t seen = 0;
  EXPECT_TRUE(qbtest::eventually([&] {
    return (seen = s.server().heldRequestBytes()) > qb::http::detail::TlsStream::kReadingFootprint;
  })) << seen;
  ASSERT_TRUE(c.write("\r\n\r\n"));
  EXPECT_TRUE(qb::hasPrefix(c.readUntil("\r\n\r\n"), "HTTP/1.1 200"));
  EXPECT_TRUE(qbtest::eventually([&] { return s.server().heldRequestBytes() == 0; }));
}

// The server's floor, whatever the host's OpenSSL configuration allows: no
// TLS 1.0 or 1.1 and, over TLS 1.2, the AEAD suites with forward secrecy
// only, against a client that would take anything. Both through the server
// and over a context configured all the way down (as a host's SECLEVEL=0
// configuration leaves it) with the floor set on top.
TEST(TlsStream, KeepsItsProtocolFloor) {
  TestCert cert;
  TestServer server([](ResponseWriter& w, Request&) { w.write("ok"); }, cert.tls());

  auto low = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX_set_security_level(low->native_handle(), 0);
  SSL_CTX_set_min_proto_version(low->native_handle(), TLS1_VERSION);
  SSL_CTX_set_cipher_list(low->native_handle(), "ALL:@SECLEVEL=0");
  low->use_certificate_chain_file(cert.cert());
  low->use_private_key_file(cert.key(), asio::ssl::context::pem);
  qb::http::detail::setProtocolFloor(low->native_handle());
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });

  struct Case {
    const char* name;
    int version;         // the client's only version
    const char* suites;  // its TLS 1.2 suites
    bool accepted;
  };
  const std::vector<Case> cases{
      {"TLS 1.0", TLS1_VERSION, "ALL:@SECLEVEL=0", false},
      {"TLS 1.1", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
      {"TLS 1.2, ECDHE with AES-CBC", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA:@SECLEVEL=0", false},
      {"TLS 1.2, ECDHE with AES-CBC-SHA384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-SHA384:@SECLEVEL=0", false},
      {"TLS 1.2, ECDHE with AES-GCM-SHA256", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256:@SECLEVEL=0", true},
      {"TLS 1.2, ECDHE with AES-GCM-SHA384", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384:@SECLEVEL=0", true},
      {"TLS 1.2, ECDHE with ChaCha20", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305:@SECLEVEL=0", true},
      {"TLS 1.3", TLS1_3_VERSION, "ALL:@SECLEVEL=0", true},
  };
  for (const auto& c : cases) {
    auto permissive = [&](SSL_CTX* ctx) {
      SSL_CTX_set_security_level(ctx, 0);
      SSL_CTX_set_min_proto_version(ctx, c.version);
      SSL_CTX_set_max_proto_version(ctx, c.version);
      SSL_CTX_set_cipher_list(ctx, c.suites);
    };
    Client viaServer(server.port(), permissive);
    EXPECT_EQ(viaServer.ok(), c.accepted) << c.name << ", the server";
    if (viaServer.ok()) {
      EXPECT_EQ(SSL_version(viaServer.ssl()), c.version) << c.name;
    }

    auto acc = std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto out = std::make_shared<std::promise<Ending>>();
    auto ended = out->get_future();
    asio::co_spawn(ioc, readUntilEnd(acc, low, 10s, out), asio::detached);
    {
      Client viaLow(acc->local_endpoint().port(), permissive);
      EXPECT_EQ(viaLow.ok(), c.accepted) << c.name << ", the context configured down";
      if (viaLow.ok()) viaLow.closeNotify();
    }
    ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << c.name;
    asio::post(ioc, [acc] { acc->close(); });
  }
  work.reset();
  runner.join();
}

namespace {

// The stream that the next two tests watch, shared with the test's thread
// through posts onto its loop.
struct Watched {
  std::shared_ptr<qb::http::detail::TlsStream> s;
  std::promise<void> handshaking;  // the hand-shake has begun
  std::promise<beast::error_code> handshaken;
};

// Accepts one connection and hand-shakes; with flood set, then writes
// without end (the peer reads nothing) while it reads.
asio::awaitable<void> serveWatched(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> ctx,
                                   std::shared_ptr<Watched> w, bool flood) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto [aec, sock] = co_await acc->async_accept(tuple);
  if (aec) co_return;
  if (flood) sock.set_option(asio::socket_base::send_buffer_size(16384));
  w->s = std::make_shared<qb::http::detail::TlsStream>(beast::tcp_stream(std::move(sock)), *ctx);
  auto s = w->s;
  w->handshaking.set_value();
  auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::server, tuple);
  w->handshaken.set_value(hec);
  if (hec || !flood) co_return;
  asio::co_spawn(
      s->get_executor(),
      [s]() -> asio::awaitable<void> {
        const std::string chunk(64 * 1024, 'x');
        for (;;) {
          auto [ec, n] = co_await s->async_write_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
      },
      asio::detached);
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tuple);
    if (ec) co_return;
  }
}

std::shared_ptr<asio::ssl::context> serverContext(const TestCert& cert) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert.cert());
  ctx->use_private_key_file(cert.key(), asio::ssl::context::pem);
  return ctx;
}

// Runs f on the loop and gives its result.
template <class F>
auto onLoop(asio::io_context& ioc, F f) {
  std::promise<decltype(f())> p;
  auto r = p.get_future();
  asio::post(ioc, [&] { p.set_value(f()); });
  return r.get();
}

}  // namespace

// A client that asks for key updates as fast as it can while it reads
// nothing: the answers wait behind the stalled write, and once they pass
// the bound the stream reads no more, so the queue stays bounded.
TEST(TlsStream, AKeyUpdateFloodWaitsForTheStalledWrite) {
  ::signal(SIGPIPE, SIG_IGN);  // the client's writes meet a closed socket at the end
  TestCert cert;
  auto ctx = serverContext(cert);
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto acc = std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acc->set_option(asio::socket_base::receive_buffer_size(16384));  // small buffers: the client is held back soon
  auto w = std::make_shared<Watched>();
  asio::co_spawn(ioc, serveWatched(acc, ctx, w, true), asio::detached);

  Client client(
      acc->local_endpoint().port(), [](SSL_CTX* c) { SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION); },
      [](int fd) {
        int small = 16384;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      });
  ASSERT_TRUE(client.ok());
  ASSERT_EQ(w->handshaken.get_future().get(), beast::error_code());
  // About 1 MB of requests; each answer is as long as its request.
  constexpr int kUpdates = 40000;
  std::atomic<int> sent{0};
  std::atomic<bool> clientDone{false};
  std::thread flood([&] {
    for (int i = 0; i < kUpdates; ++i) {
      if (SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED) != 1 || SSL_do_handshake(client.ssl()) != 1) break;
      ++sent;
    }
    clientDone = true;
  });
  using qb::http::detail::TlsStream;
  EXPECT_TRUE(
      qbtest::eventually([&] { return clientDone.load() || onLoop(ioc, [&] { return w->s->inputHeldBack(); }); }, 60s));
  const size_t peak = onLoop(ioc, [&] {
    size_t p = w->s->queuedPeak();
    w->s->next_layer().close();  // ends the server's side, and the client's blocked write
    return p;
  });
  flood.join();
  EXPECT_GT(peak, TlsStream::kOutputBound);  // the answers did pile up to the bound
  EXPECT_LE(peak, 2 * (TlsStream::kOutputBound + 1024)) << sent.load() << " updates sent";
  EXPECT_LT(sent.load(), kUpdates);
  asio::post(ioc, [acc] { acc->close(); });
  work.reset();
  runner.join();
}

// A connection that sends nothing holds no SSL object (nor its hand-shake
// buffers); its first bytes make one.
TEST(TlsStream, ASilentConnectionHoldsNoSsl) {
  TestCert cert;
  auto ctx = serverContext(cert);
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  auto acc = std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto w = std::make_shared<Watched>();
  asio::co_spawn(ioc, serveWatched(acc, ctx, w, false), asio::detached);
  int fd = qbtest::connectLoopback(acc->local_endpoint().port());
  w->handshaking.get_future().get();
  // Posted after the hand-shake's first step: it waits for the socket.
  EXPECT_EQ(onLoop(ioc, [&] { return w->s->native_handle(); }), nullptr);
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fd);
  EXPECT_EQ(SSL_connect(ssl), 1);
  EXPECT_EQ(w->handshaken.get_future().get(), beast::error_code());
  EXPECT_NE(onLoop(ioc, [&] { return w->s->native_handle(); }), nullptr);
  SSL_free(ssl);
  SSL_CTX_free(cctx);
  ::close(fd);
  asio::post(ioc, [acc, w] {
    acc->close();
    w->s.reset();
  });
  work.reset();
  runner.join();
}

namespace {

// Accepts one connection on a small send buffer, hand-shakes and writes
// bytes to a peer that does not read yet: the write stays in flight.
asio::awaitable<void> serveStalledWrite(std::shared_ptr<tcp::acceptor> acc, std::shared_ptr<asio::ssl::context> ctx,
                                        std::shared_ptr<Watched> w, std::shared_ptr<std::string> bytes) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  auto [aec, sock] = co_await acc->async_accept(tuple);
  if (aec) co_return;
  sock.set_option(asio::socket_base::send_buffer_size(16384));
  w->s = std::make_shared<qb::http::detail::TlsStream>(beast::tcp_stream(std::move(sock)), *ctx);
  auto s = w->s;
  auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::server, tuple);
  w->handshaken.set_value(hec);
  if (hec) co_return;
  co_await asio::async_write(*s, asio::buffer(*bytes), tuple);
}

}  // namespace

// A close while a write is in flight lets that write finish, within its
// bound, and close_notify follows it; a write still stuck at the bound is
// cut, and then nothing announces the end.
TEST(TlsStream, ACloseDuringAWriteWaitsForItWithinABound) {
  TestCert cert;
  auto ctx = serverContext(cert);
  asio::io_context ioc(1);
  auto work = asio::make_work_guard(ioc);
  std::thread runner([&] { ioc.run(); });
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    bool readsAfterTheClose;  // the client reads only once the server's socket is closed
    bool closeNotify;         // what the client sees at the end
  };
  const std::vector<Case> cases{
      {"the client reads on", 60s, false, true},
      {"the write is still stuck at the bound", 50ms, true, false},
  };
  auto bytes = std::make_shared<std::string>(4 << 20, 'x');
  for (const auto& c : cases) {
    auto acc = std::make_shared<tcp::acceptor>(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto w = std::make_shared<Watched>();
    asio::co_spawn(ioc, serveStalledWrite(acc, ctx, w, bytes), asio::detached);
    Client client(acc->local_endpoint().port(), nullptr, [](int fd) {
      int small = 16384;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      timeval tv{20, 0};  // a server that never closes fails the test instead of hanging it
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    });
    ASSERT_TRUE(client.ok()) << c.name;
    ASSERT_EQ(w->handshaken.get_future().get(), beast::error_code()) << c.name;
    // Queued bytes are being written: the peer reads nothing, so they stay.
    ASSERT_TRUE(qbtest::eventually([&] { return onLoop(ioc, [&] { return w->s->queuedBytes() > 0; }); })) << c.name;
    EXPECT_TRUE(onLoop(ioc, [&] { return w->s->closeAfterWrite(c.bound, w->s); })) << c.name;
    auto closed = [&] { return onLoop(ioc, [&] { return !w->s->next_layer().socket().is_open(); }); };
    if (c.readsAfterTheClose) {
      EXPECT_TRUE(qbtest::eventually(closed)) << c.name;
    }
    std::string got;
    EXPECT_EQ(client.readsToCloseNotify(got), c.closeNotify) << c.name;
    EXPECT_GT(got.size(), 0u) << c.name;
    EXPECT_LT(got.size(), bytes->size()) << c.name;  // the rest of the answer is not written
    EXPECT_EQ(got.find_first_not_of('x'), std::string::npos) << c.name;
    EXPECT_TRUE(qbtest::eventually(closed)) << c.name;
    asio::post(ioc, [acc, w] {
      acc->close();
      w->s.reset();
    });
  }
  work.reset();
  runner.join();
}
