/*
 * Tests the HTTP/1.1 wire helpers: header key canonicalization, date and status lines,
 * request-target parsing, rendering of response heads from a BufferedWriter, WebSocket upgrade
 * checks, and the writer's streaming of body pieces into a PieceQueue. answerBytes joins the head
 * that renderHeadInto produces with the writer's body, so each framing case compares a whole
 * response as one byte string. Every render uses the fixed kNow, so the Date field can be spelled
 * out in the expected text. Two tests use threads: one renders each head on a fresh thread and
 * compares it with the same render on the test thread, the other closes a queue while a writer
 * waits for room in it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/http/http_wire.hpp"

using namespace qb::http;
using namespace qb::http::wire;

namespace {

// A fixed instant handed to renderHeadInto, so every expected Date field below can be a literal
// string.
const auto kNow = std::chrono::system_clock::from_time_t(1136214245);  // Mon, 02 Jan 2006 15:04:05 GMT

// The bytes of the answer a handler wrote, as an HTTP/1.1 connection sends
// them: the head, then the body where the status allows one and not for HEAD.
std::string answerBytes(const BufferedWriter& w, Persist persist) {
  std::string out;
  renderHeadInto(out, w, persist, kNow);
  // Status 0 means writeHeader was never called and counts as 200 when deciding on the body. A 204
  // therefore sends no body, and HEAD drops the body while the head keeps its length.
  if (bodyAllowed(w.status() ? w.status() : 200) && !w.head()) out += w.body();
  return out;
}

}  // namespace

// Each hyphen-separated word gets an upper-case first letter and lower-case rest. A name
// containing a space is not a valid key and comes back unchanged, as does the empty string.
TEST(Wire, CanonicalKeys) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"content-type", "Content-Type"},
           {"X-QUILLBRACE-CSRF", "X-Quillbrace-Csrf"},
           {"sec-websocket-key", "Sec-Websocket-Key"},
           {"host", "Host"},
           {"bad name", "bad name"},
           {"", ""},
       })
    EXPECT_EQ(canonicalKey(c.in), c.want) << c.in;
}

TEST(Wire, DateAndStatusLine) {
  EXPECT_EQ(formatHTTPDate(std::chrono::system_clock::to_time_t(kNow)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(statusLine(404), "HTTP/1.1 404 Not Found");
  // A code with no known reason phrase still gets a line, with "status code N" as its reason text.
  EXPECT_EQ(statusLine(599), "HTTP/1.1 599 status code 599");
}

TEST(Wire, RequestTargets) {
  struct Case {
    std::string target, method;
    bool ok;
    std::string path, query, host;
  };
  // Origin-form keeps percent escapes in rawPath. A bare "?" gives an empty query. Absolute-form
  // takes host and port from the authority and drops any userinfo. "*" is accepted only for
  // OPTIONS, and authority-form only for CONNECT. A relative path and the empty target are
  // refused.
  for (const auto& c : std::vector<Case>{
           {"/api/x?y=1&z", "GET", true, "/api/x", "y=1&z", ""},
           {"/a%20b", "GET", true, "/a%20b", "", ""},
           {"/", "GET", true, "/", "", ""},
           {"/p?", "GET", true, "/p", "", ""},
           {"http://example.com:8080/x?q=1", "GET", true, "/x", "q=1", "example.com:8080"},
           {"http://user@example.com", "GET", true, "", "", "example.com"},
           {"*", "OPTIONS", true, "*", "", ""},
           {"*", "GET", false, "", "", ""},
           {"example.com:443", "CONNECT", true, "", "", "example.com:443"},
           {"relative/path", "GET", false, "", "", ""},
           {"", "GET", false, "", "", ""},
       }) {
    auto t = parseTarget(c.target, c.method);
    // ASSERT ends the whole test at the first accept/refuse mismatch, instead of reading fields
    // from a result that was not expected to exist.
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->rawPath, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.query) << c.target;
    EXPECT_EQ(t->host, c.host) << c.target;
  }
}

TEST(Wire, ResponseFraming) {
  struct Case {
    std::string name;
    bool head;
    std::function<void(BufferedWriter&)> handler;
    Persist persist;
    std::string want;
  };
  const std::string date = "Date: Mon, 02 Jan 2006 15:04:05 GMT\r\n";
  // The expected heads show the order: fields the handler set come first, sorted by canonical key,
  // then Date, Content-Length, a default Content-Type when a body has none, and Connection when
  // persistence asks for it. Line breaks inside a value become spaces, so "a\r\nSet-Cookie" stays
  // one field.
  for (const auto& c : std::vector<Case>{
           {"nothing written", false, [](BufferedWriter&) {}, Persist::Default,
            "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\n\r\n"},
           {"body without type", false, [](BufferedWriter& w) { w.write("hi"); }, Persist::Default,
            "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhi"},
           {"fields sorted, header changes after the status ignored", false,
            [](BufferedWriter& w) {
              w.header().set("x-b", "2");
              w.header().set("Content-Type", "application/json");
              w.writeHeader(201);
              // Set after writeHeader, so it is absent from the expected head. The 500 that
              // follows is ignored too, because the first status stays.
              w.header().set("X-Late", "no");
              w.writeHeader(500);
              w.write("{}");
            },
            Persist::Default,
            "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-B: 2\r\n" + date +
                "Content-Length: 2\r\n\r\n{}"},
           {"no body for 204", false,
            [](BufferedWriter& w) {
              w.writeHeader(204);
              // Written after a 204, so the head has no Content-Length and nothing follows it.
              w.write("dropped");
            },
            Persist::Default, "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
           {"HEAD keeps the length, drops the body", true, [](BufferedWriter& w) { w.write("12345"); },
            Persist::Default,
            "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"},
           {"HEAD without a body keeps a declared length", true,
            [](BufferedWriter& w) { w.header().set("Content-Length", "42"); }, Persist::Default,
            "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 42\r\n\r\n"},
           {"declared length replaced by the real one", false,
            [](BufferedWriter& w) {
              // The 99 the handler declared is replaced by 3, the length actually written.
              w.header().set("Content-Length", "99");
              w.write("abc");
            },
            Persist::Default,
            "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 3\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nabc"},
           {"line breaks in values cannot start a field", false,
            [](BufferedWriter& w) { w.header().set("X-A", "a\r\nSet-Cookie: x=1"); }, Persist::Close,
            "HTTP/1.1 200 OK\r\nX-A: a  Set-Cookie: x=1\r\n" + date + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
           {"keep-alive for HTTP/1.0", false, [](BufferedWriter&) {}, Persist::KeepAlive,
            "HTTP/1.1 200 OK\r\n" + date + "Content-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
       }) {
    // The constructor flag marks a HEAD request.
    BufferedWriter w(c.head);
    c.handler(w);
    EXPECT_EQ(answerBytes(w, c.persist), c.want) << c.name;
  }
}

// Heads rendered one after another on one thread, each differing from the
// one before in one thing only, read as they do on a thread of their own.
TEST(Wire, EachHeadInATurnShowsItsOwnAnswer) {
  // Each turn changes one thing from the turn before: content type, then status, then the shared
  // block, then an own X-Z over the block's, then HEAD with a declared length of 7 and then 9, and
  // finally back to the first answer. A fresh thread has run no earlier render, so any state kept
  // per thread between renders would show up as a difference.
  static const FieldBlock block{{{"X-Frame-Options", "DENY"}, {"X-Z", "block"}}};
  struct Answer {
    int status;
    bool withBlock;
    std::vector<std::pair<std::string, std::string>> fields;
    bool head = false;
  };
  const Answer first{200, false, {{"Content-Type", "application/json"}}};
  const std::vector<Answer> turns = {
      first,
      first,
      {200, false, {{"Content-Type", "text/html"}}},
      {404, false, {{"Content-Type", "text/html"}}},
      {404, true, {{"Content-Type", "text/html"}}},
      {404, true, {{"Content-Type", "text/html"}, {"X-Z", "own"}}},
      {404, true, {{"Content-Type", "text/html"}, {"X-Z", "own"}, {"Content-Length", "7"}}, true},
      {404, true, {{"Content-Type", "text/html"}, {"X-Z", "own"}, {"Content-Length", "9"}}, true},
      first,
  };
  auto render = [](const Answer& a) {
    BufferedWriter w(a.head);
    if (a.withBlock) w.setFields(block);
    for (const auto& [k, v] : a.fields) w.header().set(k, v);
    w.writeHeader(a.status);
    if (!a.head) w.write("body");
    return answerBytes(w, Persist::Default);
  };
  for (size_t i = 0; i < turns.size(); ++i) {
    std::string alone;
    // The lambda captures i by reference. join() completes before i changes, so the capture stays
    // valid.
    std::thread([&] { alone = render(turns[i]); }).join();
    EXPECT_EQ(render(turns[i]), alone) << "turn " << i;
  }
  // Turns 6 and 7 differ only in the declared length. These checks make sure each head carries its
  // own value, not just the same value on both threads.
  EXPECT_NE(render(turns[6]).find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(render(turns[7]).find("Content-Length: 9\r\n"), std::string::npos);
}

// base() builds an upgrade that passes every check, and each case changes one thing. The Upgrade
// token sits among other Connection tokens. The strict options accept only requests without an
// Origin, and base sends one. The last two cases show that origin is checked before the key: a
// short key gives 403 under strict options and 400 otherwise.
TEST(Wire, UpgradeChecksInOrder) {
  auto base = [] {
    Request r;
    r.method = "GET";
    r.headers.add("Connection", "keep-alive, Upgrade");
    r.headers.add("Upgrade", "websocket");
    r.headers.add("Sec-WebSocket-Version", "13");
    r.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    r.headers.add("Origin", "http://elsewhere");
    return r;
  };
  WebSocketOptions open;
  WebSocketOptions strict;
  strict.checkOrigin = [](const Request& r) { return r.headers.get("Origin").empty(); };
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    const WebSocketOptions* opts;
    int want;
  };
  for (const auto& c : std::vector<Case>{
           {"valid", [](Request&) {}, &open, 0},
           {"no upgrade token", [](Request& r) { r.headers.set("Connection", "keep-alive"); }, &open, 400},
           {"not websocket", [](Request& r) { r.headers.set("Upgrade", "h2c"); }, &open, 400},
           {"POST", [](Request& r) { r.method = "POST"; }, &open, 405},
           {"old version", [](Request& r) { r.headers.set("Sec-WebSocket-Version", "8"); }, &open, 400},
           {"origin refused", [](Request&) {}, &strict, 403},
           {"origin refused before a bad key", [](Request& r) { r.headers.set("Sec-WebSocket-Key", "short"); }, &strict,
            403},
           {"bad key", [](Request& r) { r.headers.set("Sec-WebSocket-Key", "short"); }, &open, 400},
       }) {
    auto r = base();
    c.change(r);
    EXPECT_EQ(checkUpgrade(r, *c.opts), c.want) << c.name;
  }
  // An upgrade refusal answers with the reason phrase as plain text and advertises version 13,
  // which is read back under its canonical spelling.
  RecordingWriter w;
  writeUpgradeError(w, 403);
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.body, "Forbidden\n");
  EXPECT_EQ(w.sentHeaders.get("Sec-Websocket-Version"), "13");
}

// The threshold is 4. Tracing "abcd", "e", "fghij", "k": 4 bytes reach it and go out as a piece,
// "e" waits, "efghij" (6) goes out, and "k" stays in body(). A HEAD writer keeps everything, and
// streaming() turns true only once a piece has been sent.
TEST(Wire, WriterStreamsPiecesPastTheThreshold) {
  struct Case {
    std::string name;
    bool head;
    std::vector<std::string> writes;
    std::vector<std::string> wantPieces;
    std::string wantRest;
  };
  for (const auto& c : std::vector<Case>{
           {"under the threshold: kept", false, {"ab", "c"}, {}, "abc"},
           {"past it: a piece each time", false, {"abcd", "e", "fghij", "k"}, {"abcd", "efghij"}, "k"},
           {"HEAD: never streamed", true, {"abcd", "efgh"}, {}, "abcdefgh"},
       }) {
    // The capacity is far above any case, so no write waits, and the callback does nothing.
    wire::PieceQueue q(1 << 20, [] {});
    wire::BufferedWriter w(c.head);
    w.streamTo(&q, 4);
    for (const auto& piece : c.writes) w.write(piece);
    std::vector<std::string> got;
    while (auto p = q.pop()) got.push_back(*p);
    EXPECT_EQ(got, c.wantPieces) << c.name;
    EXPECT_EQ(w.body(), c.wantRest) << c.name;
    EXPECT_EQ(w.streaming(), !c.wantPieces.empty()) << c.name;
  }
}

TEST(Wire, AClosedQueueDropsTheRestAndReleasesAWaitingWriter) {
  // Capacity 4: the first four-byte piece fills the queue, so the next write has to wait.
  wire::PieceQueue q(4, [] {});
  wire::BufferedWriter w;
  w.streamTo(&q, 4);
  w.write("abcd");  // fills the queue
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // real time: the write most likely waits by then
    q.close();
  });
  w.write("efgh");  // waits for room until the queue closes
  closer.join();
  // Once the queue is closed, writes are neither queued nor kept. pop yields nothing, body() stays
  // empty and the writer still reports streaming.
  w.writeOwned(std::string(100, 'x'));
  EXPECT_FALSE(q.pop().has_value());
  EXPECT_TRUE(w.body().empty());
  EXPECT_TRUE(w.streaming());
}
