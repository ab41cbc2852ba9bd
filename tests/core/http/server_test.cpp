/*
 * Tests the HTTP server end to end: each test starts a TestServer on a loopback port with a
 * handler lambda, then drives it through a curl easy handle (Client, fetch) or, when exact bytes
 * on the wire matter, through RawConn or CurlTlsConn. The handlers run on server threads and
 * report what they saw through atomics, a mutex-guarded copy or latches, while eventually() polls
 * for effects that happen there. The groups cover plain HTTP/1 answers and streaming, pieced and
 * pipelined requests, keep-alive and time-outs, the body limit, shutdown, TLS, and websockets
 * whose frames are built and parsed by hand. Tests that block handlers release their latches
 * before joining client threads or stopping the server, otherwise those joins would wait for
 * curl's or the server's time-outs.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/http/curl_support.hpp"
#include "core/http/server.hpp"
#include "core/http/server_support.hpp"
#include "core/base/text.hpp"
#include "support/eventually.hpp"
#include "support/latch.hpp"

using namespace std::chrono_literals;
using namespace qb::http;
using qbtest::eventually;
using qbtest::Frame;
using qbtest::kHandshake;
using qbtest::maskedFrame;
using qbtest::RawConn;
using qbtest::readFrame;
using qbtest::TestCert;
using qbtest::TestServer;

namespace {

using qbtest::eventually;

// curl_global_init has to run before any easy handle exists; a static object calls it once, before
// any test body runs.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
} curlInit;

// The outcome of one curl request: code is curl's transfer result, status the HTTP code (0 when no
// answer arrived), body and headers what the two callbacks collected.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  Headers headers;
};

using qbtest::collectBody;
using qbtest::collectHeader;

// A curl easy handle; kept between requests it reuses its connection.
class Client {
 public:
  // Each Client owns one easy handle and the header list most recently given to it; both are
  // released in the destructor.
  Client() : h_(curl_easy_init()) {}
  ~Client() {
    curl_slist_free_all(list_);
    curl_easy_cleanup(h_);
  }
  CURL* handle() { return h_; }

  // Every option is set again on each call because the handle keeps options from earlier requests:
  // without resetting NOBODY, CUSTOMREQUEST and HTTPHEADER, a HEAD or a custom method would carry
  // over into the next request on the same Client.
  Reply request(const std::string& method, const std::string& url, const std::string& body = "",
                std::vector<std::string> headers = {}) {
    Reply r;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // An empty proxy string keeps curl from taking a proxy from the environment, so requests go
    // straight to the loopback server.
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    // With NOSIGNAL curl uses no signals for its time-outs, which matters because several tests
    // run requests on many threads at once.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &r.headers);
    curl_easy_setopt(h_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    // A POST, or any method given a body, sends it with an explicit size so curl does not measure
    // it as a C string; fetch("PUT", url, "x") sends "x" this way and CUSTOMREQUEST below turns
    // the method into PUT. POSTFIELDS keeps only the pointer, and body lives until perform
    // returns.
    if (method == "POST" || !body.empty()) {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (method == "GET") {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    // nullptr clears a custom method from an earlier call; GET and HEAD come from HTTPGET and
    // NOBODY instead.
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method == "GET" || method == "HEAD" ? nullptr : method.c_str());
    // The previous list is freed only now, when the handle no longer uses it; curl keeps a pointer
    // to the new list, so list_ holds it until the next call or the destructor.
    curl_slist_free_all(list_);
    list_ = nullptr;
    for (const auto& x : headers) list_ = curl_slist_append(list_, x.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list_);
    // The response code is read even after a failed transfer; it stays 0 when nothing was
    // answered.
    r.code = curl_easy_perform(h_);
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    return r;
  }

  // NUM_CONNECTS counts the connections the last transfer had to open: 1 for a fresh one, 0 when a
  // kept-alive connection was reused; -1 remains if the query fails.
  long connectsOfLastRequest() {
    long n = -1;
    curl_easy_getinfo(h_, CURLINFO_NUM_CONNECTS, &n);
    return n;
  }

 private:
  CURL* h_;
  curl_slist* list_ = nullptr;
};

// A fresh Client per call, so each fetch opens its own connection and shares none with other
// requests or threads.
Reply fetch(const std::string& method, const std::string& url, const std::string& body = "",
            std::vector<std::string> headers = {}) {
  Client c;
  return c.request(method, url, body, std::move(headers));
}

// Writes text with no explicit status; the tests see such answers as 200.
void reply(ResponseWriter& w, std::string_view text) { w.write(text); }

}  // namespace

// The handler copies the whole Request under mu because it runs on a server thread, while the
// checks read the copy on the test thread after fetch returns.
TEST(Server, PassesTheRequestAndItsAnswer) {
  std::mutex mu;
  Request seen;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      seen = r;
    }
    w.header().set("X-Reply", "yes");
    w.writeHeader(201);
    w.write("created ");
    w.write(r.body);
  });
  // The target holds a percent-escape and a query so that path (decoded), rawPath (as sent) and
  // rawQuery can be told apart: "%20" becomes a space only in path.
  auto rep = fetch("POST", s.url("/api/a%20b/c?x=1&y=two"), "hello", {"X-Test: value", "Content-Type: text/plain"});
  ASSERT_EQ(rep.code, CURLE_OK);
  EXPECT_EQ(rep.status, 201);
  EXPECT_EQ(rep.body, "created hello");
  EXPECT_EQ(rep.headers.get("X-Reply"), "yes");
  // 8 bytes of "created " plus the 5 of "hello" give 13; the handler set no length itself.
  EXPECT_EQ(rep.headers.get("Content-Length"), "13");
  // The handler set no Content-Type, yet the answer carries text/plain with a charset, so the
  // server supplied it.
  EXPECT_EQ(rep.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(rep.headers.get("Date").empty());

  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/a%20b/c?x=1&y=two");
  EXPECT_EQ(seen.path, "/api/a b/c");
  EXPECT_EQ(seen.rawPath, "/api/a%20b/c");
  EXPECT_EQ(seen.rawQuery, "x=1&y=two");
  EXPECT_EQ(seen.queryValue("y"), "two");
  EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_EQ(seen.headers.get("x-test"), "value");
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(seen.proto, "HTTP/1.1");
  EXPECT_TRUE(qb::hasPrefix(seen.remoteAddr, "127.0.0.1:")) << seen.remoteAddr;
  EXPECT_FALSE(seen.tls);
  EXPECT_TRUE(seen.upgrade);
}

// Each case sends one request on a fresh RawConn and compares the status line, some header fields
// and the exact body after the first blank line.
TEST(Server, AnswersOnTheWire) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/empty") return;
    if (r.path == "/nocontent") {
      w.writeHeader(204);
      return;
    }
    if (r.path == "/boom") throw std::runtime_error("boom");
    reply(w, "hello");
  });
  struct Case {
    std::string name, request, wantStart;
    std::vector<std::string> wantFields;
    std::string wantBody;
  };
  for (const auto& c : std::vector<Case>{
           {"HEAD: length without body",
            "HEAD /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 200 OK\r\n",
            {"Content-Length: 5", "Connection: close"},
            ""},
           {"empty answer",
            "GET /empty HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 200 OK\r\n",
            {"Content-Length: 0"},
            ""},
           {"204",
            "GET /nocontent HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 204 No Content\r\n",
            {},
            ""},
           {"HTTP/1.0 closes", "GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", {"Connection: close"}, "hello"},
           {"handler failure answers 500",
            "GET /boom HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 500 Internal Server Error\r\n",
            {},
            "Internal Server Error\n"},
           {"missing Host",
            "GET /x HTTP/1.1\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n",
            {"Connection: close"},
            "400 Bad Request: missing required Host header"},
           {"bad escape",
            "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n",
            {},
            "400 Bad Request"},
           {"garbage", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", {}, "400 Bad Request"},
           {"header block too large",
            "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large\r\n",
            {},
            "431 Request Header Fields Too Large"},
           // One field of up to a mebibyte is read (Beast's own fields stop at 64 KiB).
           {"one field of 512 KiB",
            "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Big: " + std::string(512 * 1024, 'a') + "\r\n\r\n",
            "HTTP/1.1 200 OK\r\n",
            {},
            "hello"},
           {"one field of 1000 KiB",
            "GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\nX-Big: " + std::string(1000 * 1024, 'a') + "\r\n\r\n",
            "HTTP/1.1 200 OK\r\n",
            {},
            "hello"},
           {"unknown expectation",
            "POST /x HTTP/1.1\r\nHost: h\r\nExpect: tea\r\nContent-Length: 1\r\n\r\n",
            "HTTP/1.1 417 Expectation Failed\r\n",
            {},
            ""},
       }) {
    RawConn conn(s.port());
    std::string got;
    // A send or read failure, including RawConn's 10 s receive time-out, fails only that case and
    // moves on to the next one.
    try {
      conn.send(c.request);
      got = conn.readAll();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    EXPECT_TRUE(qb::hasPrefix(got, c.wantStart)) << c.name << ":\n" << got;
    // The head ends at the first blank line; searching in substr(0, end + 2) keeps the CRLF of the
    // last field, so "\r\n" + f + "\r\n" matches the last field too, and everything from end + 4
    // on is the body.
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    for (const auto& f : c.wantFields)
      EXPECT_NE(got.substr(0, end + 2).find("\r\n" + f + "\r\n"), std::string::npos) << c.name << ": " << f;
    EXPECT_EQ(got.substr(end + 4), c.wantBody) << c.name;
  }
  // A failed handler did not end serving.
  EXPECT_EQ(fetch("GET", s.url("/x")).body, "hello");
}

namespace {

// The body of a chunked answer; nullopt when the chunks are cut or malformed.
std::optional<std::string> unchunk(std::string_view in) {
  // Decodes "hex size CRLF data CRLF" pieces until a zero size: "5\r\nhello\r\n0\r\n\r\n" gives
  // "hello". Anything after the zero chunk other than a bare CRLF, such as trailers or a next
  // answer, yields nullopt, as does a chunk shorter than its declared size.
  std::string out;
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    // stoul with base 16 stops at the first non-hex character, so text after the digits on a size
    // line is ignored.
    size_t n = std::stoul(std::string(in.substr(0, eol)), nullptr, 16);
    in.remove_prefix(eol + 2);
    if (n == 0) return in == "\r\n" ? std::optional(out) : std::nullopt;
    // A chunk needs n bytes plus its CRLF: with n = 5 and only "hel" left, the chunk is cut and
    // the result is nullopt.
    if (in.size() < n + 2 || in.substr(n, 2) != "\r\n") return std::nullopt;
    out.append(in.substr(0, n));
    in.remove_prefix(n + 2);
  }
}

}  // namespace

TEST(Server, StreamsALargeAnswerAsItIsWritten) {
  // Pieces of 300 KB with a different letter each; past the threshold they
  // go out while the handler still writes.
  auto piece = [](int i) { return std::string(300 * 1000, static_cast<char>('a' + i % 26)); };
  // 20 pieces of 300 000 bytes plus the 3 of "end" make 6 000 003 bytes; piece i is filled with
  // 'a' + i % 26, so a missing, repeated or reordered piece changes the bytes.
  std::string want;
  for (int i = 0; i < 20; ++i) want += piece(i);
  want += "end";
  TestServer s([&](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/x-test");
    // /one writes all of want in one call, /owned hands each piece over with writeOwned, and /fail
    // throws after the 20 pieces, when part of the body has gone out already.
    if (r.path == "/one") {
      // One write, the handler done before the connection sees the piece.
      w.write(want);
      return;
    }
    for (int i = 0; i < 20; ++i) {
      if (r.path == "/owned") w.writeOwned(piece(i));
      else w.write(piece(i));
    }
    if (r.path == "/fail") throw std::runtime_error("midway");
    w.write("end");
  });
  struct Case {
    std::string name, request;
    bool chunked;
    bool complete;
  };
  // chunked means the head must carry Transfer-Encoding: chunked; complete false means the body
  // must fail to unchunk because no zero chunk follows the throw. The /fail request does not ask
  // to close, so readAll returns only because the server ends that connection.
  for (const auto& c : std::vector<Case>{
           {"HTTP/1.1: chunked", "GET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, true},
           {"one large write", "GET /one HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, true},
           {"pieces taken over", "GET /owned HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", true, true},
           {"HTTP/1.0: ends with the connection", "GET /big HTTP/1.0\r\n\r\n", false, true},
           {"failed midway: no last chunk", "GET /fail HTTP/1.1\r\nHost: h\r\n\r\n", true, false},
       }) {
    RawConn conn(s.port());
    conn.send(c.request);
    std::string got = conn.readAll();
    auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << c.name;
    std::string head = got.substr(0, end + 2);
    EXPECT_TRUE(qb::hasPrefix(head, "HTTP/1.1 200 OK\r\n")) << c.name << ":\n" << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/x-test\r\n"), std::string::npos) << c.name;
    // Every case expects no Content-Length, including /one whose whole body came in a single
    // write.
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << c.name;
    EXPECT_EQ(head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos, c.chunked) << c.name;
    std::string_view body = std::string_view(got).substr(end + 4);
    // HTTP/1.0 has no chunking, so the body is the raw bytes up to the close, which the head
    // announces with Connection: close.
    if (!c.chunked) {
      EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      EXPECT_TRUE(body == want) << c.name << ": " << body.size() << " bytes";
      continue;
    }
    auto decoded = unchunk(body);
    EXPECT_EQ(decoded.has_value(), c.complete) << c.name;
    if (c.complete && decoded) {
      EXPECT_TRUE(*decoded == want) << c.name << ": " << decoded->size() << " bytes";
    }
  }
  // A streamed answer leaves the connection open for the next request.
  RawConn conn(s.port());
  // Two pipelined requests: the first must end with its zero chunk and keep the connection, the
  // second asks to close so that readAll returns.
  conn.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\nGET /big HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  std::string got = conn.readAll();
  size_t first = got.find("HTTP/1.1 200 OK"), second = got.find("HTTP/1.1 200 OK", first + 1);
  ASSERT_NE(second, std::string::npos);
  // The first body runs from the first blank line to the second status line, the second from the
  // blank line after that status line to the end; unchunk rejects either one if it holds bytes
  // beyond its zero chunk.
  auto one = unchunk(std::string_view(got).substr(got.find("\r\n\r\n") + 4, second - got.find("\r\n\r\n") - 4));
  auto two = unchunk(std::string_view(got).substr(got.find("\r\n\r\n", second) + 4));
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(*one == want && *two == want);
}

// The same two pipelined requests are sent split at different offsets, with a pause after each
// piece, and the two answers must come out the same whatever the split.
TEST(Server, RequestsReadTheSameWhateverPiecesTheyArriveIn) {
  TestServer s([](ResponseWriter& w, Request& r) {
    reply(w, r.method + " " + r.path + " [" + r.headers.get("X-Tag") + "] " + r.body);
  });
  // "%61" decodes to 'a', which is why want1 shows the path as "/path".
  const std::string first = "POST /p%61th HTTP/1.1\r\nHost: h\r\nX-Tag: one\r\nContent-Length: 5\r\n\r\nhello";
  const std::string second = "GET /next HTTP/1.1\r\nHost: h\r\nX-Tag: two\r\nConnection: close\r\n\r\n";
  // want2 ends in a space because the handler appends the body after the tag and the GET has none.
  const std::string want1 = "POST /path [one] hello", want2 = "GET /next [two] ";
  struct Case {
    std::string name;
    std::vector<size_t> cuts;  // offsets into first + second where a piece ends
  };
  // headEnd is the offset just past the first request's blank line, where its 5-byte body begins.
  const size_t headEnd = first.find("\r\n\r\n") + 4;
  for (const auto& c : std::vector<Case>{
           {"all at once", {}},
           {"inside the request line", {7}},
           {"inside a field value", {first.find("one") + 1}},
           {"before the blank line", {headEnd - 2}},
           {"the body after the head", {headEnd}},
           {"the body in two", {headEnd + 2}},
           {"the next request with the body", {first.size() + 10}},
           {"every few bytes", {5, 20, 33, 47, headEnd, first.size() + 3, first.size() + 30}},
       }) {
    RawConn conn(s.port());
    const std::string all = first + second;
    size_t from = 0;
    // Cuts must ascend: each send carries the bytes from the previous cut up to this one, and the
    // rest goes after the loop; with cuts {7} that is "POST /p" and then everything else.
    for (size_t cut : c.cuts) {
      conn.send(std::string_view(all).substr(from, cut - from));
      from = cut;
      std::this_thread::sleep_for(20ms);  // real-time pacing: a read of its own
    }
    conn.send(std::string_view(all).substr(from));
    std::string got = conn.readAll();
    auto one = got.find(want1), two = got.find(want2);
    EXPECT_NE(one, std::string::npos) << c.name << ":\n" << got;
    EXPECT_NE(two, std::string::npos) << c.name << ":\n" << got;
    EXPECT_LT(one, two) << c.name;
    // Splitting on the status line gives one piece before the first answer and one after each
    // answer, so 3 means exactly two answers.
    EXPECT_EQ(qb::split(got, "HTTP/1.1 200 OK\r\n").size(), 3u) << c.name << ":\n" << got;
  }
}

// The server reads a request's first bytes 8 KiB at a time; a read that
// takes less leaves the next one waiting for the socket to become readable.
// Requests with heads just under, at and over that size arrive one by one
// on a connection whose server side waits for them, each answered before
// the next is sent: a read left waiting on bytes already there shows as a
// missing answer.
TEST(Server, RequestsAroundTheReadSizeAreReadWhole) {
  TestServer s(
      [](ResponseWriter& w, Request& r) { reply(w, "got " + std::to_string(r.headers.get("X-Pad").size()) + "."); });
  RawConn conn(s.port());
  std::this_thread::sleep_for(20ms);  // real time: the server waits for the first request
  // The sizes sit just under, at and over one and two multiples of 8192, and the list ends with a
  // small head to show the connection still reads after the large ones.
  for (size_t headSize : {100u, 8191u, 8192u, 8193u, 16384u, 16385u, 100u}) {
    const std::string start = "GET /p HTTP/1.1\r\nHost: h\r\nX-Pad: ";
    // start is 33 bytes and the closing "\r\n\r\n" 4, so a head of 8192 bytes gets 8192 - 33 - 4 =
    // 8155 bytes of padding.
    const size_t pad = headSize - start.size() - 4;
    const std::string req = start + std::string(pad, 'p') + "\r\n\r\n";
    ASSERT_EQ(req.size(), headSize);
    conn.send(req);
    // The handler answers "got <pad>." with this request's own padding length, so readUntil waits
    // for exactly this answer; a read stuck on bytes already sent would run into the 10 s receive
    // time-out and throw.
    EXPECT_NO_THROW(conn.readUntil("got " + std::to_string(pad) + ".")) << "a head of " << headSize << " bytes";
  }
}

TEST(Server, KeepsConnectionsAliveAndHonoursClose) {
  TestServer s([](ResponseWriter& w, Request& r) {
    // A Connection: close set by the handler ends the connection after this answer, so the next
    // request on the Client needs a new one, counted as 1 below.
    if (r.path == "/bye") w.header().set("Connection", "close");
    reply(w, "ok");
  });
  Client c;
  ASSERT_EQ(c.request("GET", s.url("/one")).body, "ok");
  EXPECT_EQ(c.connectsOfLastRequest(), 1);
  ASSERT_EQ(c.request("GET", s.url("/two")).body, "ok");
  EXPECT_EQ(c.connectsOfLastRequest(), 0);  // the same connection again

  // Two requests sent at once on one connection, the second asking to close.
  RawConn raw(s.port());
  raw.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  auto got = raw.readAll();
  // 3 pieces means two answers; readAll returns only because the second request asked to close.
  EXPECT_EQ(qb::split(got, "HTTP/1.1 200 OK").size(), 3u) << got;

  // The handler asks to close.
  ASSERT_EQ(c.request("GET", s.url("/bye")).body, "ok");
  ASSERT_EQ(c.request("GET", s.url("/again")).body, "ok");
  EXPECT_EQ(c.connectsOfLastRequest(), 1);
}

TEST(Server, AnswersContinueBeforeReadingALargeBody) {
  std::atomic<size_t> got{0};
  std::atomic<bool> expectSeen{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    got = r.body.size();
    expectSeen = r.headers.get("Expect") == "100-continue";
    reply(w, "received");
  });
  Client c;
  // Without the interim answer curl would wait this long, past its time-out.
  curl_easy_setopt(c.handle(), CURLOPT_EXPECT_100_TIMEOUT_MS, 120000L);
  std::string body(3 * 1024 * 1024, 'x');
  // The Expect header is passed by hand, so curl holds the 3 MiB body back until the server sends
  // its interim 100.
  auto rep = c.request("POST", s.url("/upload"), body, {"Expect: 100-continue"});
  ASSERT_EQ(rep.code, CURLE_OK) << curl_easy_strerror(rep.code);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "received");
  EXPECT_EQ(got, body.size());
  EXPECT_TRUE(expectSeen);
}

TEST(Server, RefusesBodiesOverTheLimit) {
  // The request still passes the handler chain (so that the middleware
  // sees the refusal), marked and without its body; the answer is 413
  // whatever the handler does.
  std::atomic<int> calls{0};
  std::atomic<size_t> bodies{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.bodyTooLarge) ++calls;
    bodies += r.body.size();
    w.header().set("X-Layer", "seen");
    reply(w, "ok");
  });
  // 17 MiB is 1 MiB over the 16 MiB that the last request shows passing; each way of sending below
  // must be stopped at the limit.
  const std::string big(17 * 1024 * 1024, 'x');
  struct Case {
    std::string name;
    std::vector<std::string> headers;
  };
  // "Expect:" with an empty value removes curl's own Expect header, so the body follows the head
  // without waiting; "Transfer-Encoding: chunked" makes curl send chunks with no declared length,
  // so the size only shows while reading.
  for (const auto& c : std::vector<Case>{
           {"declared length, waiting for continue", {"Expect: 100-continue"}},
           {"declared length, sent at once", {"Expect:"}},
           {"chunked", {"Transfer-Encoding: chunked"}},
       }) {
    auto rep = fetch("POST", s.url("/upload"), big, c.headers);
    ASSERT_EQ(rep.code, CURLE_OK) << c.name << ": " << curl_easy_strerror(rep.code);
    EXPECT_EQ(rep.status, 413) << c.name;
    EXPECT_EQ(rep.body, "{\"error\":\"request body too large\"}\n") << c.name;
    EXPECT_EQ(rep.headers.get("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(rep.headers.get("Connection"), "close") << c.name;
  }
  // Each of the three refused requests reached the handler flagged bodyTooLarge and with no body
  // bytes, yet every answer was the 413 JSON instead of the handler's "ok".
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(bodies, 0u);
  // Exactly at the limit is fine.
  auto rep = fetch("POST", s.url("/upload"), std::string(16 * 1024 * 1024, 'x'));
  EXPECT_EQ(rep.status, 200);
}

// Seventy clients hold their handlers on one latch; a further request must still be answered
// within 5 s.
TEST(Server, BlockedHandlersDoNotStallOthers) {
  constexpr int kBlocked = 70;
  std::latch release(1);
  std::atomic<int> blocked{0};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++blocked;
      release.wait();
    }
    reply(w, "done");
  });
  std::vector<std::thread> clients;
  std::atomic<int> finished{0};
  for (int i = 0; i < kBlocked; ++i)
    clients.emplace_back([&] {
      if (fetch("GET", s.url("/block")).body == "done") ++finished;
    });
  // eventually waits until every one of the 70 handlers is inside, so the fast request is sent
  // only when all blocked requests hold a handler.
  bool allBlocked = eventually([&] { return blocked == kBlocked; });
  EXPECT_TRUE(allBlocked);
  // When not all of them blocked, the fast request is skipped but the release and the joins still
  // run, so the test ends instead of hanging.
  if (allBlocked) {
    Client c;
    curl_easy_setopt(c.handle(), CURLOPT_TIMEOUT_MS, 5000L);
    auto rep = c.request("GET", s.url("/fast"));
    EXPECT_EQ(rep.code, CURLE_OK);
    EXPECT_EQ(rep.body, "done");
  }
  // Releasing before the joins lets the 70 fetches finish; without it each join would wait for
  // curl's 30 s time-out.
  release.count_down();
  for (auto& t : clients) t.join();
  EXPECT_EQ(finished, kBlocked);
}

TEST(Server, ShutdownClosesIdleConnectionsAtOnce) {
  TestServer s([](ResponseWriter& w, Request&) { reply(w, "ok"); });
  Client c;
  ASSERT_EQ(c.request("GET", s.url("/")).body, "ok");  // its connection stays open, idle
  RawConn silent(s.port());                            // and one that never sent anything
  // Waiting on either would run into the deadline and report false.
  EXPECT_TRUE(s.stop(30s));
  // The silent connection sees the server's close with nothing written on it.
  EXPECT_EQ(silent.readAll(), "");
  EXPECT_EQ(s.serveError(), "");
}

TEST(Server, ShutdownWaitsForOpenRequestsUntilTheDeadline) {
  std::latch release(1);
  std::atomic<bool> entered{false};
  TestServer s([&](ResponseWriter& w, Request&) {
    entered = true;
    release.wait();
    reply(w, "late");
  });
  Reply rep;
  std::thread client([&] { rep = fetch("GET", s.url("/slow")); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  // The deadline of 300 ms passes while the handler still waits on release, so shutdown reports
  // false.
  EXPECT_FALSE(s.server().shutdown(std::chrono::steady_clock::now() + 300ms));
  release.count_down();
  client.join();
  EXPECT_NE(rep.status, 200);  // the connection was closed at the deadline
  // After the release nothing is left open, so the second shutdown made by stop() reports true and
  // the serving thread is joined.
  EXPECT_TRUE(s.stop());
  EXPECT_EQ(s.serveError(), "");
}

TEST(Server, ShutdownLetsAnOpenRequestFinish) {
  std::latch release(1);
  std::atomic<bool> entered{false};
  TestServer s([&](ResponseWriter& w, Request&) {
    entered = true;
    release.wait();
    reply(w, "finished");
  });
  Reply rep;
  std::thread client([&] { rep = fetch("GET", s.url("/slow")); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  std::thread releaser([&] {
    // The handler finishes about 100 ms into a shutdown that allows 30 s.
    std::this_thread::sleep_for(100ms);  // real time: no event tells when shutdown has begun
    release.count_down();
  });
  EXPECT_TRUE(s.stop(30s));
  client.join();
  releaser.join();
  EXPECT_EQ(rep.body, "finished");
  // An answer finished during shutdown tells the client, with Connection: close, not to reuse the
  // connection.
  EXPECT_EQ(rep.headers.get("Connection"), "close");
}

TEST(Server, ClosesAConnectionThatSendsNoHeader) {
  // With a read-header time-out of 300 ms, both a connection that sends nothing and one whose head
  // never gets its blank line are closed without an answer; readAll returns on that close, well
  // before its 10 s receive time-out.
  ServerConfig cfg;
  cfg.readHeaderTimeout = 300ms;
  TestServer s([](ResponseWriter& w, Request&) { reply(w, "ok"); }, cfg);
  {
    RawConn conn(s.port());
    EXPECT_EQ(conn.readAll(), "");  // closed by the server, nothing answered
  }
  {
    RawConn conn(s.port());
    conn.send("GET / HTTP/1.1\r\nHost: h\r\n");  // never finished
    EXPECT_EQ(conn.readAll(), "");
  }
}

TEST(Server, ClosesIdleKeepAliveConnections) {
  ServerConfig cfg;
  cfg.idleTimeout = 300ms;
  TestServer s([](ResponseWriter& w, Request&) { reply(w, "ok"); }, cfg);
  RawConn conn(s.port());
  conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = conn.readAll();  // the answer, then the end of the idle connection
  // The read ends with the body "ok", so nothing was written between the answer and the close.
  EXPECT_TRUE(qb::hasSuffix(got, "\r\n\r\nok")) << got;
}

// The idle time counts from the last answer, not from the first request:
// a connection asked again before it runs out stays open for as long as it
// keeps being asked, whichever of the two time-outs is the shorter.
TEST(Server, AnIdleTimeCountsFromTheLastAnswer) {
  // In the second pair the header time-out of 200 ms is the shorter; the pauses of idle / 2 = 150
  // ms stay under both, so neither clock may keep running from the first request.
  for (auto [header, idle] : {std::pair{10000ms, 300ms}, std::pair{200ms, 300ms}}) {
    ServerConfig cfg;
    cfg.readHeaderTimeout = header;
    cfg.idleTimeout = idle;
    TestServer s([](ResponseWriter& w, Request&) { reply(w, "ok"); }, cfg);
    RawConn conn(s.port());
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i) {
      if (i > 0) std::this_thread::sleep_for(idle / 2);  // real-time pacing against the server's idle time
      conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_TRUE(qb::hasSuffix(conn.readUntil("\r\n\r\nok"), "\r\n\r\nok")) << "request " << i;
    }
    // Five pauses of 150 ms make at least 750 ms, more than the 600 ms of 2 * idle.
    EXPECT_GT(std::chrono::steady_clock::now() - began, 2 * idle);  // outlived its idle time, still answered
    EXPECT_EQ(conn.readAll(), "");                                  // then, left alone, it ends
  }
}

TEST(Server, ReportsAnAddressInUse) {
  TestServer first([](ResponseWriter&, Request&) {});
  ServerConfig cfg;
  cfg.addr = "127.0.0.1:" + std::to_string(first.port());
  // The second server never calls listen(); serve() binds by itself and must throw on the busy
  // port.
  Server second(cfg, [](ResponseWriter&, Request&) {});
  try {
    second.serve();
    ADD_FAILURE() << "served on a busy port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "listen tcp " + cfg.addr + ": bind: address already in use");
  }
}

TEST(Server, ServeAfterShutdownReturnsAtOnce) {
  ServerConfig cfg;
  cfg.addr = "127.0.0.1:0";
  Server srv(cfg, [](ResponseWriter&, Request&) {});
  srv.listen();
  // With nothing open, shutdown succeeds at once; serve() after it must return instead of waiting
  // for connections, which the test shows by ending.
  EXPECT_TRUE(srv.shutdown(std::chrono::steady_clock::now() + 5s));
  srv.serve();
}

// The last connection to end arms the memory trimmer's wait of a second on
// the first loop. Here it ends while the server goes, after the clock
// started: the server's end cancels that wait instead of sitting it out
// (then it would take the second at least).
TEST(Server, EndsWithoutWaitingForTheTrimmer) {
  // Three rounds, so that one fast round by luck does not pass the test.
  for (int round = 0; round < 3; ++round) {
    auto s = std::make_unique<TestServer>([](ResponseWriter& w, Request&) { reply(w, "ok"); });
    RawConn conn(s->port());
    conn.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(conn.readUntil("ok").find("HTTP/1.1 200 OK"), std::string::npos);
    const auto began = std::chrono::steady_clock::now();
    // Destroying the TestServer stops it and joins its serving thread while conn still holds the
    // connection open.
    s.reset();  // the open connection ends as the server shuts down
    const auto took = std::chrono::steady_clock::now() - began;
    // A second or more would mean the trimmer's wait was sat out.
    EXPECT_LT(took, 1s) << "round " << round << ": "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// ---------------------------------------------------------------------------
// TLS

TEST(ServerTls, ServesOverTlsWithHttp11) {
  TestCert files;
  ServerConfig cfg;
  cfg.certFile = files.cert();
  cfg.keyFile = files.key();
  std::atomic<bool> sawTls{false};
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        sawTls = r.tls;
        reply(w, "secure");
      },
      cfg);
  Client c;
  // CAINFO trusts the test certificate itself, and a null CAPATH drops the system directory, so
  // only that file decides.
  curl_easy_setopt(c.handle(), CURLOPT_CAINFO, files.cert().c_str());
  curl_easy_setopt(c.handle(), CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c.handle(), CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));  // offers http/1.1 only
  auto rep = c.request("GET", s.url("/x"));
  ASSERT_EQ(rep.code, CURLE_OK) << curl_easy_strerror(rep.code);
  EXPECT_EQ(rep.body, "secure");
  EXPECT_TRUE(sawTls);
  long version = 0;
  curl_easy_getinfo(c.handle(), CURLINFO_HTTP_VERSION, &version);
  EXPECT_EQ(version, static_cast<long>(CURL_HTTP_VERSION_1_1));
  ASSERT_EQ(c.request("GET", s.url("/y")).body, "secure");
  // The second request reused the TLS connection the first one opened.
  EXPECT_EQ(c.connectsOfLastRequest(), 0);

  // Plain HTTP on the TLS port.
  RawConn raw(s.port());
  raw.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // On the TLS port a plain request gets a fixed HTTP/1.0 400 with this text and the connection
  // closes, which is what lets readAll return.
  EXPECT_EQ(raw.readAll(), "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

TEST(ServerTls, ReportsUnusableCertificateFiles) {
  TestCert files;
  std::string notPem = files.dir.path() + "/not.pem";
  // A text file with no PEM block, used once as the certificate and once as the key.
  FILE* f = fopen(notPem.c_str(), "w");
  fputs("hello\n", f);
  fclose(f);
  struct Case {
    std::string cert, key, want;
  };
  // A missing certificate file, a certificate without PEM data and a key without PEM data:
  // listen() must throw each time with exactly the expected message.
  for (const auto& c : std::vector<Case>{
           {files.dir.path() + "/missing.pem", files.key(),
            "open " + files.dir.path() + "/missing.pem: no such file or directory"},
           {notPem, files.key(), "tls: failed to find any PEM data in certificate input"},
           {files.cert(), notPem, "tls: failed to find any PEM data in key input"},
       }) {
    ServerConfig cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.certFile = c.cert;
    cfg.keyFile = c.key;
    Server srv(cfg, [](ResponseWriter&, Request&) {});
    try {
      srv.listen();
      ADD_FAILURE() << "listened with " << c.cert << " " << c.key;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

// ---------------------------------------------------------------------------
// Websockets, spoken by hand (frames from server_support.hpp)

TEST(ServerWebSocket, EchoesAMessage) {
  std::atomic<bool> handlerDone{false};
  TestServer s([&](ResponseWriter&, Request& r) {
    WebSocketOptions o;
    // Only requests without an Origin header pass the check; kHandshake carries none.
    o.checkOrigin = [](const Request& q) { return q.headers.get("Origin").empty(); };
    auto ws = r.upgrade(o);
    // Without a websocket the refusal has already been answered, so the handler only returns.
    if (!ws) return;
    // The loop ends when read yields nothing, once the connection closes or fails, or when a send
    // fails.
    while (auto msg = ws->read())
      if (!ws->sendText("echo: " + *msg)) break;
    handlerDone = true;
  });
  RawConn c(s.port());
  c.send(kHandshake + "\r\n");
  auto head = c.readUntil("\r\n\r\n");
  EXPECT_TRUE(qb::hasPrefix(head, "HTTP/1.1 101 Switching Protocols\r\n")) << head;
  // The accept value must be the one derived from the key in kHandshake.
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << head;
  c.send(maskedFrame(0x1, "hello"));
  auto f = readFrame(c);
  EXPECT_EQ(f.opcode, 0x1);
  EXPECT_EQ(f.payload, "echo: hello");
  c.send(maskedFrame(0x8, std::string("\x03\xe8", 2)));  // close, 1000
  // The server answers the client's close with a close frame of its own.
  auto closing = readFrame(c);
  EXPECT_EQ(closing.opcode, 0x8);
  c.shutdownWrite();  // the client's end of the closing handshake
  // After the client's half-close the server closes too, and no further bytes arrive.
  EXPECT_EQ(c.readAll(), "");
  EXPECT_TRUE(eventually([&] { return handlerDone.load(); }));
}

TEST(ServerWebSocket, EndsAMessageOverTheReadLimitWith1009) {
  TestServer s([](ResponseWriter&, Request& r) {
    WebSocketOptions o;
    // A limit of 16 bytes, so the 200-byte message below, sent with the two-byte extended length,
    // goes over it.
    o.readLimit = 16;
    auto ws = r.upgrade(o);
    if (!ws) return;
    while (ws->read()) {
    }
  });
  RawConn c(s.port());
  c.send(kHandshake + "\r\n");
  c.readUntil("\r\n\r\n");
  c.send(maskedFrame(0x1, std::string(200, 'x')));
  auto f = readFrame(c);
  ASSERT_EQ(f.opcode, 0x8);
  ASSERT_GE(f.payload.size(), 2u);
  // The close code is the first two payload bytes, high byte first: 0x03 and 0xF1 make 1009.
  EXPECT_EQ((static_cast<uint8_t>(f.payload[0]) << 8) | static_cast<uint8_t>(f.payload[1]), 1009);
}

TEST(ServerWebSocket, RefusesBadHandshakes) {
  TestServer s([](ResponseWriter& w, Request& r) {
    WebSocketOptions o;
    o.checkOrigin = [](const Request& q) { return q.headers.get("Origin").empty(); };
    if (!r.upgrade(o)) return;
    w.write("upgraded");  // dropped: the connection is no longer HTTP
  });
  struct Case {
    std::string name, request, wantStart;
  };
  // A foreign Origin fails checkOrigin with 403; a GET with no upgrade fields at all gets 400.
  for (const auto& c : std::vector<Case>{
           {"foreign origin", kHandshake + "Origin: http://evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden\r\n"},
           {"plain GET", "GET /ws HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
       }) {
    RawConn conn(s.port());
    conn.send(c.request);
    auto head = conn.readUntil("\r\n\r\n");
    EXPECT_TRUE(qb::hasPrefix(head, c.wantStart)) << c.name << ":\n" << head;
    // Both refusals must carry this field, and find matches its spelling exactly, case included.
    EXPECT_NE(head.find("Sec-Websocket-Version: 13\r\n"), std::string::npos) << c.name;
  }
}

TEST(ServerWebSocket, ShutdownDoesNotWaitForTakenOverConnections) {
  std::atomic<bool> upgraded{false}, ended{false};
  TestServer s([&](ResponseWriter&, Request& r) {
    auto ws = r.upgrade({});
    if (!ws) return;
    upgraded = true;
    while (ws->read()) {
    }
    ended = true;
  });
  RawConn c(s.port());
  c.send(kHandshake + "\r\n");
  c.readUntil("\r\n\r\n");
  // The handler is inside its read loop before the shutdown starts.
  ASSERT_TRUE(eventually([&] { return upgraded.load(); }));
  // stop() must return without waiting for the handler still in its read loop; closing the
  // taken-over connection is what ends that loop.
  EXPECT_TRUE(s.stop(30s));
  EXPECT_TRUE(eventually([&] { return ended.load(); }));  // its read failed when the connection closed
}

TEST(ServerWebSocket, ShutdownEndsTakenOverConnectionsWhileRequestsStillRun) {
  std::atomic<bool> slowStarted{false}, upgraded{false}, ended{false};
  qbtest::Latch release;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      slowStarted = true;
      release.wait();
      w.write("done");
      return;
    }
    auto ws = r.upgrade({});
    if (!ws) return;
    upgraded = true;
    while (ws->read()) {
    }
    ended = true;
  });
  // The slow request keeps a handler busy through the shutdown, showing that websockets are ended
  // while ordinary requests still run.
  RawConn slow(s.port());
  slow.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  RawConn c(s.port());
  c.send(kHandshake + "\r\n");
  c.readUntil("\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return upgraded.load() && slowStarted.load(); }));
  // stop() runs on its own thread because it waits for the slow request.
  std::thread stopper([&] { s.stop(30s); });
  EXPECT_TRUE(eventually([&] { return ended.load(); }));  // the open request is still running
  // Opening the latch lets the slow handler answer so shutdown can finish; without it stopper
  // would wait until the 30 s deadline.
  release.open();
  stopper.join();
}

namespace {

// A TLS connection opened by curl and then spoken by hand.
class CurlTlsConn : public qbtest::PieceReader {
 public:
  // CONNECT_ONLY makes perform do only the TCP connect and TLS handshake, sending no request; the
  // connection is then spoken through curl_easy_send and curl_easy_recv, and ACTIVESOCKET yields
  // its socket for poll.
  CurlTlsConn(const std::string& url, const std::string& caFile) : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_PROXY, "");
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_CONNECT_ONLY, 1L);
    // A websocket connection offers http/1.1 only, as browsers do.
    curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h_, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    if (curl_easy_perform(h_) != CURLE_OK) throw std::runtime_error("TLS connect");
    curl_easy_getinfo(h_, CURLINFO_ACTIVESOCKET, &fd_);
  }
  ~CurlTlsConn() override { curl_easy_cleanup(h_); }

  // curl_easy_send may take only part of s, or none with CURLE_AGAIN; the loop waits for the
  // socket to become writable and sends the rest.
  void send(std::string_view s) {
    while (!s.empty()) {
      size_t n = 0;
      auto rc = curl_easy_send(h_, s.data(), s.size(), &n);
      if (rc == CURLE_AGAIN) {
        wait(POLLOUT);
        continue;
      }
      if (rc != CURLE_OK) throw std::runtime_error("send");
      s.remove_prefix(n);
    }
  }
  // readN and readUntil come from PieceReader.

 private:
  // Waits up to 10 s, as RawConn's receive time-out does; a time-out or a poll error throws.
  void wait(short events) {
    pollfd p{static_cast<int>(fd_), events, 0};
    if (::poll(&p, 1, 10000) <= 0) throw std::runtime_error("no answer");
  }
  // Returns after one successful receive, which adds at least one byte as PieceReader needs;
  // CURLE_OK with 0 bytes means the peer closed.
  void more() override {
    char buf[4096];
    for (;;) {
      size_t n = 0;
      auto rc = curl_easy_recv(h_, buf, sizeof buf, &n);
      if (rc == CURLE_AGAIN) {
        wait(POLLIN);
        continue;
      }
      if (rc != CURLE_OK || n == 0) throw std::runtime_error("connection ended early");
      pending_.append(buf, n);
      return;
    }
  }

  CURL* h_;
  curl_socket_t fd_ = CURL_SOCKET_BAD;
};

}  // namespace

TEST(ServerWebSocket, EchoesOverTls) {
  TestCert files;
  ServerConfig cfg;
  cfg.certFile = files.cert();
  cfg.keyFile = files.key();
  std::atomic<bool> handlerDone{false};
  TestServer s(
      [&](ResponseWriter&, Request& r) {
        auto ws = r.upgrade({});
        if (!ws) return;
        // The handler reads one message, answers it and ends.
        if (auto msg = ws->read()) ws->sendText("tls: " + *msg);
        handlerDone = true;
      },
      cfg);
  // The URL only gives the host and port, since no request is sent on connect; kHandshake is the
  // first request the server sees on this connection.
  CurlTlsConn c(s.url("/ws"), files.cert());
  c.send(kHandshake + "\r\n");
  auto head = c.readUntil("\r\n\r\n");
  ASSERT_TRUE(qb::hasPrefix(head, "HTTP/1.1 101 Switching Protocols\r\n")) << head;
  c.send(maskedFrame(0x1, "hello"));
  auto f = readFrame(c);
  EXPECT_EQ(f.opcode, 0x1);
  EXPECT_EQ(f.payload, "tls: hello");
  EXPECT_TRUE(eventually([&] { return handlerDone.load(); }));
}
