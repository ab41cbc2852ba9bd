// The HTTP/2 session against an in-process libnghttp2 client: bytes pass
// between the two in memory, no socket involved.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/http/h2.hpp"

using namespace qb::http;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Per-stream record that the client's callbacks fill in, kept in Client::replies by stream id.
// Fields are appended in arrival order, so a repeated name such as set-cookie stays as separate
// entries, and trailer fields land in the same list.
struct Reply {
  Fields fields;  // :status included
  std::string body;
  bool closed = false;
  // Set from the stream-close callback: 0 for a stream that ended normally, or the reset code
  // otherwise, such as NGHTTP2_REFUSED_STREAM for a stream turned away at the limit.
  uint32_t error = 0;  // the code that closed the stream

  // Returns the first value under an exactly matching name, or an empty string when there is none,
  // so an absent field and an empty one look alike; has tells them apart. HTTP/2 carries names in
  // lowercase, so callers look them up in lowercase.
  std::string get(const std::string& name) const {
    for (const auto& [k, v] : fields)
      if (k == name) return v;
    return "";
  }
  bool has(const std::string& name) const {
    for (const auto& [k, v] : fields)
      if (k == name) return true;
    return false;
  }
};

// A libnghttp2 client session and what it has received.
class Client {
 public:
  // Every callback reaches this object through the user-data pointer handed to
  // nghttp2_session_client_new2, so a Client must stay at one address for its whole life. Each
  // callback indexes replies with operator[], so the first header, data chunk or close for a
  // stream creates its entry.
  Client() {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n,
                                                            size_t nl, const uint8_t* v, size_t vl, uint8_t, void* p) {
      // Header fields from any frame, trailers included, are filed under the frame's stream id.
      static_cast<Client*>(p)->replies[f->hd.stream_id].fields.emplace_back(
          std::string(reinterpret_cast<const char*>(n), nl), std::string(reinterpret_cast<const char*>(v), vl));
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, [](nghttp2_session*, uint8_t, int32_t id,
                                                                     const uint8_t* d, size_t n, void* p) {
      static_cast<Client*>(p)->replies[id].body.append(reinterpret_cast<const char*>(d), n);
      return 0;
    });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb,
                                                           [](nghttp2_session*, int32_t id, uint32_t code, void* p) {
                                                             auto& r = static_cast<Client*>(p)->replies[id];
                                                             r.closed = true;
                                                             r.error = code;
                                                             return 0;
                                                           });
    // Only GOAWAY matters here; goawayLast keeps the last stream id that the server says it will
    // still process.
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* p) {
      auto* c = static_cast<Client*>(p);
      if (f->hd.type == NGHTTP2_GOAWAY) {
        c->goaway = true;
        c->goawayLast = f->goaway.last_stream_id;
      }
      return 0;
    });
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    // Let the client send what a careless or hostile one would.
    nghttp2_option_set_peer_max_concurrent_streams(opt, 1000);
    // Lifts the client's own cap on outgoing header blocks, so BoundsTheHeaderList can send 18
    // fields of 60000 bytes, about 1 MB, and the server has to deal with it.
    nghttp2_option_set_max_send_header_block_length(opt, 4u << 20);
    nghttp2_session_client_new2(&s, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    // Only queues the client's SETTINGS; nothing reaches the server until output() drains the
    // session, and the connection preface goes out together with it.
    nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Client() { nghttp2_session_del(s); }

  // Starts a request; a non-empty body goes in DATA frames.
  int32_t request(const std::string& method, const std::string& path, const Fields& extra = {}, std::string body = {}) {
    // Pseudo-header fields come first, as HTTP/2 requires, and extra fields follow in the caller's
    // order, so two cookie fields reach the server as two fields.
    Fields all = {{":method", method}, {":scheme", "https"}, {":authority", "router.example:8443"}, {":path", path}};
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : all)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(), v.size(),
                     NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider dp{};
    // Serves the body stored in bodies[id], handing out at most len bytes per call, erasing what
    // it sent and setting EOF once the store is empty. For example, a 5000-byte body with len
    // 16384 goes out in one call that returns 5000 with EOF set.
    dp.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t len, uint32_t* flags, nghttp2_data_source*,
                          void* p) -> ssize_t {
      auto& b = static_cast<Client*>(p)->bodies[id];
      size_t n = std::min(len, b.size());
      std::memcpy(buf, b.data(), n);
      b.erase(0, n);
      if (b.empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // With an empty body no data provider is passed, so the request is a HEADERS frame that ends
    // the stream. The body is stored only after submitting, because only then is the id known; the
    // read callback runs only later, inside output().
    int32_t id = nghttp2_submit_request(s, nullptr, nva.data(), nva.size(), body.empty() ? nullptr : &dp, nullptr);
    // A failed submit returns a negative id, and its body is then dropped.
    if (id > 0 && !body.empty()) bodies[id] = std::move(body);
    return id;
  }

  // Collects everything the session wants to send right now; nghttp2_session_mem_send returns 0
  // when nothing is left and a negative value on error, and both end the loop.
  std::string output() {
    std::string out;
    for (;;) {
      const uint8_t* p;
      ssize_t n = nghttp2_session_mem_send(s, &p);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    return out;
  }

  nghttp2_session* s = nullptr;
  std::map<int32_t, Reply> replies;
  std::map<int32_t, std::string> bodies;
  bool goaway = false;
  int32_t goawayLast = -1;
};

// Ties a server session to a Client in memory. The sink records each request the server hands out,
// together with its stream id, in got in the order they arrive. client and got are declared before
// server, so they are built before it and torn down after it.
struct Pair {
  explicit Pair(h2::SessionConfig cfg = {})
      : server(withRemote(std::move(cfg)), [this](int32_t id, Request r) { got.emplace_back(id, std::move(r)); }) {}

  // A fixed remote address, so RequestCarriesWhatHttp1Carries can check that it passes through.
  static h2::SessionConfig withRemote(h2::SessionConfig cfg) {
    cfg.remoteAddr = "127.0.0.1:50312";
    return cfg;
  }

  // Client bytes to the server only (the client sees nothing back yet).
  void toServer() { serverOk = server.receive(client.output()) && serverOk; }
  // Both ways until neither side has anything to say.
  void pump() {
    // Capped at 10000 rounds so that a session which never goes quiet fails the test instead of
    // hanging. Each round moves the client's bytes to the server and the server's bytes back, and
    // the loop stops at the first round in which both sides are silent. receive is called before
    // the check against serverOk, so bytes keep flowing even after a failure has been recorded.
    for (int i = 0; i < 10000; ++i) {
      std::string up = client.output();
      if (!up.empty()) serverOk = server.receive(up) && serverOk;
      std::string down = server.output();
      // The client's parse result is ignored; errors on the client side show up only through its
      // replies.
      if (!down.empty()) nghttp2_session_mem_recv(client.s, reinterpret_cast<const uint8_t*>(down.data()), down.size());
      if (up.empty() && down.empty()) return;
    }
    FAIL() << "the sessions never went quiet";
  }

  // Builds a complete answer in a BufferedWriter, adding fields before writeHeader. With head set
  // the writer answers a HEAD request: HeadAnswersWithoutBody expects content-length 15 and an
  // empty body.
  void answer(int32_t id, int status, const std::string& body, const Fields& fields = {}, bool head = false) {
    wire::BufferedWriter w(head);
    for (const auto& [k, v] : fields) w.header().add(k, v);
    w.writeHeader(status);
    w.write(body);
    server.respond(id, w);
  }

  // Returns the first request handed out for id, or nullptr when the server never handed one out,
  // as happens for a refused stream, a 431 or a 400. The pointer goes into got and is no longer
  // valid once got grows.
  const Request* request(int32_t id) const {
    for (const auto& [sid, r] : got)
      if (sid == id) return &r;
    return nullptr;
  }

  Client client;
  std::vector<std::pair<int32_t, Request>> got;
  h2::Session server;
  bool serverOk = true;
};

// Values HPACK's Huffman code cannot shrink much.
std::string noise(size_t n, unsigned seed) {
  // A fixed seed makes noise(n, seed) repeatable, so the tests check received values against a
  // second call. Characters are drawn evenly from the printable ASCII range without space.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d('!', '~');
  std::string s(n, ' ');
  for (char& c : s) c = static_cast<char>(d(rng));
  return s;
}

}  // namespace

TEST(H2Session, RequestCarriesWhatHttp1Carries) {
  Pair p;
  // Two separate cookie fields must both be readable as cookies, and the percent escape must be
  // decoded in path while rawPath keeps it.
  int32_t id = p.client.request("GET", "/api/x%20y?b=1&a=2",
                                {{"cookie", "qb_session=abc"}, {"cookie", "other=1"}, {"x-quillbrace-csrf", "t0k"}});
  p.pump();
  ASSERT_EQ(p.got.size(), 1u);
  const Request& r = p.got[0].second;
  EXPECT_EQ(p.got[0].first, id);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/api/x%20y?b=1&a=2");
  EXPECT_EQ(r.path, "/api/x y");
  EXPECT_EQ(r.rawPath, "/api/x%20y");
  EXPECT_EQ(r.rawQuery, "b=1&a=2");
  EXPECT_EQ(r.queryValue("a"), "2");
  EXPECT_EQ(r.host, "router.example:8443");
  // tls is expected to be true even though no TLS layer is involved here, so the session sets it
  // on its own.
  EXPECT_EQ(r.proto, "HTTP/2.0");
  EXPECT_EQ(r.remoteAddr, "127.0.0.1:50312");
  EXPECT_TRUE(r.tls);
  EXPECT_EQ(r.headers.get("X-Quillbrace-Csrf"), "t0k");
  EXPECT_EQ(r.cookie("qb_session"), "abc");
  EXPECT_EQ(r.cookie("other"), "1");
  EXPECT_FALSE(r.bodyTooLarge);
}

// The answers' header fields go out as literals: the client's decoder
// table stays empty however many answers repeat the same fields, and every
// answer still carries them whole.
TEST(H2Session, AnswersLeaveTheClientsHeaderTableEmpty) {
  // Names are given in mixed case here but are looked up in lowercase below, as they arrive over
  // HTTP/2.
  const Fields fields = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"X-Answer", "same"}};
  Pair p;
  // Exchanges the prefaces and settings before the first request.
  p.pump();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int32_t id = p.client.request("GET", "/same");
    p.pump();
    p.answer(id, 200, "{}", fields);
    p.pump();
    const Reply& r = p.client.replies[id];
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.get(":status"), "200");
    EXPECT_EQ(r.get("content-type"), "application/json");
    EXPECT_EQ(r.get("cache-control"), "no-store");
    EXPECT_EQ(r.get("x-answer"), "same");
    EXPECT_EQ(r.body, "{}");
    // A size of zero after every round shows that the server never asked the client to index a
    // field, even for fields repeated word for word.
    EXPECT_EQ(nghttp2_session_get_hd_inflate_dynamic_table_size(p.client.s), 0u);
  }
  EXPECT_TRUE(p.serverOk);
}

TEST(H2Session, AnswersWithoutHopByHopFields) {
  Pair p;
  int32_t id = p.client.request("GET", "/api/health");
  p.pump();
  ASSERT_EQ(p.got.size(), 1u);
  // Hop-by-hop fields that HTTP/2 does not allow are included on purpose: the session must drop
  // them, keep both Set-Cookie fields and add content-length and date.
  p.answer(id, 200, "{\"ok\":true}\n",
           {{"Content-Type", "application/json"},
            {"Set-Cookie", "a=1"},
            {"Set-Cookie", "b=2"},
            {"Connection", "close"},
            {"Keep-Alive", "timeout=5"},
            {"Transfer-Encoding", "chunked"},
            {"Upgrade", "websocket"}});
  p.pump();
  const Reply& r = p.client.replies[id];
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.get(":status"), "200");
  EXPECT_EQ(r.get("content-type"), "application/json");
  // 12 is the length of the body: eleven characters of JSON and a newline.
  EXPECT_EQ(r.get("content-length"), "12");
  EXPECT_TRUE(r.has("date"));
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  int cookies = 0;
  for (const auto& [k, v] : r.fields) cookies += k == "set-cookie";
  EXPECT_EQ(cookies, 2);
  for (const char* gone : {"connection", "keep-alive", "transfer-encoding", "upgrade"})
    EXPECT_FALSE(r.has(gone)) << gone;
  EXPECT_EQ(p.server.busyStreams(), 0u);
}

TEST(H2Session, HeadAnswersWithoutBody) {
  Pair p;
  int32_t id = p.client.request("HEAD", "/ui/app.js");
  p.pump();
  ASSERT_EQ(p.got.size(), 1u);
  p.answer(id, 200, "console.log(1)\n", {{"Content-Type", "text/javascript"}}, true);
  p.pump();
  const Reply& r = p.client.replies[id];
  EXPECT_TRUE(r.closed);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.get(":status"), "200");
  // 15 is the length of the unsent body: fourteen characters and a newline.
  EXPECT_EQ(r.get("content-length"), "15");
  EXPECT_EQ(r.body, "");
}

// b is answered first while a is still open, so busyStreams counts only a, giving 1.
TEST(H2Session, AnswersComeBackInAnyOrder) {
  Pair p;
  int32_t a = p.client.request("GET", "/a");
  int32_t b = p.client.request("POST", "/b", {}, "payload");
  p.pump();
  ASSERT_EQ(p.got.size(), 2u);
  EXPECT_EQ(p.request(b)->body, "payload");
  p.answer(b, 201, "b");
  p.pump();
  EXPECT_TRUE(p.client.replies[b].closed);
  EXPECT_FALSE(p.client.replies[a].closed);
  EXPECT_EQ(p.server.busyStreams(), 1u);
  p.answer(a, 404, "a");
  p.pump();
  EXPECT_EQ(p.client.replies[a].get(":status"), "404");
  EXPECT_EQ(p.client.replies[b].get(":status"), "201");
}

TEST(H2Session, RefusesStreamsOverTheLimit) {
  Pair p;
  std::vector<int32_t> ids;
  // 251 requests go out, and got shows that 250 were taken. The last one is reset with
  // REFUSED_STREAM while serverOk stays true, so the connection itself survives.
  for (int i = 0; i < 251; ++i) ids.push_back(p.client.request("GET", "/slow/" + std::to_string(i)));
  p.toServer();  // all sent before the client could learn the limit
  p.pump();
  EXPECT_EQ(p.got.size(), 250u);
  EXPECT_EQ(p.request(ids.back()), nullptr);
  EXPECT_TRUE(p.client.replies[ids.back()].closed);
  EXPECT_EQ(p.client.replies[ids.back()].error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  EXPECT_TRUE(p.serverOk);

  // Once a stream is answered, a new one is taken.
  p.answer(ids[0], 200, "done");
  p.pump();
  // Answering ids[0] freed a place, so this stream is taken.
  int32_t again = p.client.request("GET", "/again");
  p.pump();
  ASSERT_NE(p.request(again), nullptr);
}

TEST(H2Session, BoundsTheHeaderList) {
  struct Case {
    // 16 fields carry 960000 bytes of values and 18 carry 1080000, so the session's limit lies
    // between the two totals.
    size_t fields;  // of 60000 bytes each
    bool handedOut;
  };
  for (const auto& c : std::vector<Case>{{16, true}, {18, false}}) {
    Pair p;
    Fields extra;
    for (size_t i = 0; i < c.fields; ++i) extra.emplace_back("x-big-" + std::to_string(i), noise(60000, i));
    int32_t id = p.client.request("GET", "/api/x", extra);
    // Sent on the same connection right after, to show that a refused header block does not end
    // the connection.
    int32_t next = p.client.request("GET", "/api/next");
    p.pump();
    EXPECT_TRUE(p.serverOk) << c.fields;
    const Request* r = p.request(id);
    EXPECT_EQ(r != nullptr, c.handedOut) << c.fields;
    if (r) {
      // The field is named X-Big-3, so its value is the noise made with seed 3.
      EXPECT_EQ(r->headers.get("X-Big-3"), noise(60000, 3));
    } else {
      // An oversized block is answered by the session itself with 431 and never reaches got.
      EXPECT_EQ(p.client.replies[id].get(":status"), "431");
      EXPECT_EQ(p.client.replies[id].body, "431 Request Header Fields Too Large");
    }
    // The connection goes on either way.
    EXPECT_NE(p.request(next), nullptr) << c.fields;
  }
}

// A header block still arriving holds what the library keeps of it
// undecoded; the budget counts that until the block ends.
TEST(H2Session, AnUnfinishedHeaderBlockCountsAgainstTheBudget) {
  // budget is declared before p, so it outlives the session that keeps a pointer to it.
  RequestBudget budget(1 << 20);
  h2::SessionConfig cfg;
  cfg.budget = &budget;
  Pair p(cfg);
  int32_t id = p.client.request("GET", "/api/x", {{"x-big", noise(60000, 1)}});
  const std::string out = p.client.output();
  ASSERT_GT(out.size(), 40000u);
  // The first 40000 bytes hold at least two whole frames of the header block, 2 x 16384 = 32768,
  // at the default frame size. The field cannot be decoded yet, so no request is handed out.
  ASSERT_TRUE(p.server.receive(out.substr(0, 40000)));
  EXPECT_EQ(p.request(id), nullptr);
  EXPECT_GE(budget.used(), 32768u);  // two frames of the block at least, the field not yet decoded
  ASSERT_TRUE(p.server.receive(out.substr(40000)));
  ASSERT_NE(p.request(id), nullptr);
  EXPECT_EQ(p.request(id)->headers.get("X-Big"), noise(60000, 1));
  EXPECT_EQ(budget.used(), 0u);  // the block has ended and the sink took the request
}

TEST(H2Session, BodyOverTheLimitGoesOutWithoutIt) {
  struct Case {
    std::string name;
    size_t body;
    bool announce;  // content-length sent
    bool tooLarge;
  };
  // The limit is 1000. A body exactly at the limit is kept, and a larger one is flagged whether or
  // not its length was announced. Either way the request is still handed out, so a handler can
  // answer 413.
  for (const auto& c : std::vector<Case>{
           {"at the limit", 1000, true, false},
           {"over, announced", 5000, true, true},
           {"over, not announced", 5000, false, true},
       }) {
    h2::SessionConfig cfg;
    cfg.maxBodyBytes = 1000;
    Pair p(cfg);
    Fields extra;
    if (c.announce) extra.emplace_back("content-length", std::to_string(c.body));
    int32_t id = p.client.request("POST", "/api/upload", extra, std::string(c.body, 'x'));
    p.pump();
    const Request* r = p.request(id);
    ASSERT_NE(r, nullptr) << c.name;
    EXPECT_EQ(r->bodyTooLarge, c.tooLarge) << c.name;
    EXPECT_EQ(r->body.size(), c.tooLarge ? 0u : c.body) << c.name;
    // An announced body is taken into storage reserved once for it.
    if (c.announce && !c.tooLarge) {
      // Capacity equal to the announced length shows one reservation and no growth as DATA frames
      // arrive.
      EXPECT_EQ(r->body.capacity(), c.body) << c.name;
    }
    p.answer(id, c.tooLarge ? 413 : 200, "{}");
    p.pump();
    EXPECT_EQ(p.client.replies[id].get(":status"), c.tooLarge ? "413" : "200") << c.name;
    EXPECT_TRUE(p.client.replies[id].closed) << c.name;
    EXPECT_EQ(p.server.busyStreams(), 0u) << c.name;
    EXPECT_TRUE(p.serverOk) << c.name;
  }
}

TEST(H2Session, BadPathIsAnswered400) {
  Pair p;
  // %zz is not a valid escape, so the session answers 400 itself and hands nothing out.
  int32_t id = p.client.request("GET", "/api/%zz");
  p.pump();
  EXPECT_TRUE(p.got.empty());
  EXPECT_EQ(p.client.replies[id].get(":status"), "400");
}

TEST(H2Session, ShutdownSendsGoawayAndFinishesOpenStreams) {
  Pair p;
  int32_t id = p.client.request("GET", "/slow");
  p.pump();
  ASSERT_EQ(p.got.size(), 1u);
  // The GOAWAY names the open stream as the last one, and the session does not count as done until
  // that stream is answered.
  p.server.shutdown();
  p.pump();
  EXPECT_TRUE(p.client.goaway);
  EXPECT_EQ(p.client.goawayLast, id);
  EXPECT_FALSE(p.server.done());

  p.answer(id, 200, "late");
  p.pump();
  EXPECT_EQ(p.client.replies[id].body, "late");
  EXPECT_TRUE(p.server.done());
}

TEST(H2Session, AnswerToAResetStreamIsDropped) {
  Pair p;
  int32_t id = p.client.request("GET", "/slow");
  p.pump();
  ASSERT_EQ(p.got.size(), 1u);
  // The client cancels the stream while its handler still holds it. The later answer only releases
  // the stream: nothing reaches the client.
  nghttp2_submit_rst_stream(p.client.s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  p.pump();
  // The handler still runs: the stream counts until it answers.
  EXPECT_EQ(p.server.busyStreams(), 1u);
  p.answer(id, 200, "nobody listens");
  p.pump();
  EXPECT_EQ(p.server.busyStreams(), 0u);
  EXPECT_EQ(p.client.replies[id].body, "");
  EXPECT_TRUE(p.serverOk);
}

// ---------------------------------------------------------------------------
// Memory while idle

TEST(H2Session, AnIdleSessionHandsBackItsOutputBuffer) {
  Pair p;
  // The library made its output buffer with the session, in pages of its
  // own: if a new version stops doing so, this says it.
  ASSERT_GE(p.server.pagedOutputBytes(), 16384u);
  // heldOutputBytes is counted across all sessions, so the test checks changes against its value
  // at the start.
  const size_t held = h2::heldOutputBytes();
  int32_t first = p.client.request("GET", "/one");
  p.pump();
  ASSERT_EQ(p.got.size(), 1u);
  p.answer(first, 200, "one");
  // While the answer still waits to go out, the output pages cannot be given back.
  EXPECT_FALSE(p.server.rest());  // the answer still waits to go out
  p.pump();
  EXPECT_GT(p.server.residentOutputBytes(), 0u);

  EXPECT_TRUE(p.server.rest());
  EXPECT_EQ(p.server.residentOutputBytes(), 0u);
  // Resting gives back exactly this session's paged bytes to the count shared by all sessions.
  EXPECT_EQ(h2::heldOutputBytes(), held - p.server.pagedOutputBytes());
  EXPECT_FALSE(p.server.rest());  // nothing more to give back

  // The next answer takes the pages again, and gives them back once sent.
  int32_t second = p.client.request("GET", "/two");
  p.pump();
  ASSERT_EQ(p.got.size(), 2u);
  p.answer(second, 200, "two");
  p.pump();
  EXPECT_EQ(p.client.replies[first].body, "one");
  EXPECT_EQ(p.client.replies[second].body, "two");
  // The second answer took the pages again, so the shared count is back where it started before
  // the next rest.
  EXPECT_EQ(h2::heldOutputBytes(), held);
  EXPECT_TRUE(p.server.rest());
  EXPECT_EQ(p.server.residentOutputBytes(), 0u);
}

namespace {

// A pair whose server output is recorded; a resting one rests after every
// output, with the buffer overwritten rather than handed back.
struct Recorded {
  // The initializer uses the resting parameter, not the member, which is declared after p.
  explicit Recorded(bool resting) : p(config(resting)), resting(resting) {}
  static h2::SessionConfig config(bool resting) {
    h2::SessionConfig cfg;
    cfg.poisonAtRest = resting;
    return cfg;
  }
  // Works like Pair::pump, but also keeps every byte the server sends. For a resting pair it calls
  // rest after each output, before the client sees those bytes, and counts the calls that gave the
  // buffer back.
  void pump() {
    for (int i = 0; i < 10000; ++i) {
      std::string up = p.client.output();
      if (!up.empty()) p.serverOk = p.server.receive(up) && p.serverOk;
      std::string down = p.server.output();
      sent += down;
      if (resting && p.server.rest()) ++rests;
      if (!down.empty())
        nghttp2_session_mem_recv(p.client.s, reinterpret_cast<const uint8_t*>(down.data()), down.size());
      if (up.empty() && down.empty()) return;
    }
    FAIL() << "the sessions never went quiet";
  }
  // Sends a GET, pumps, and checks that exactly one more request was handed out.
  int32_t ask(const std::string& path, const Fields& fields = {}) {
    size_t before = p.got.size();
    int32_t id = p.client.request("GET", path, fields);
    pump();
    EXPECT_EQ(p.got.size(), before + 1) << path;
    return id;
  }

  Pair p;
  bool resting;
  std::string sent;  // every byte the server sent
  size_t rests = 0;
};

// Both sessions use the same fixed Date, so their outputs can be compared byte for byte; a clock
// tick between them would otherwise change the bytes.
constexpr const char* kDate = "Thu, 17 Dec 2026 08:00:00 GMT";

// The fields of an answer, with a fixed date.
void fill(wire::BufferedWriter& w, const Fields& fields) {
  w.header().set("Date", kDate);
  for (const auto& [k, v] : fields) w.header().add(k, v);
}

}  // namespace

// A resting session answers as one that never rests, to the byte: the
// frames sent after its buffer was overwritten are built on nothing that an
// earlier frame left there.
TEST(H2Session, AnswersAfterRestAreByteForByteTheSame) {
  // 24 values of 1200 bytes come to 28800 bytes, more than one 16384-byte frame, so the header
  // block needs CONTINUATION frames.
  Fields many;  // a header block over one frame: HEADERS and CONTINUATION
  for (int i = 0; i < 24; ++i) many.emplace_back("x-field-" + std::to_string(i), noise(1200, 100 + i));
  const std::string small = "{\"ok\":true}";
  // Three pieces and the tail come to 110009 bytes, sent over several DATA frames.
  std::vector<std::string> pieces = {noise(40000, 1), noise(70000, 2), noise(5, 3)};
  std::string streamed;
  for (const auto& s : pieces) streamed += s;
  streamed += "tail";

  struct Case {
    const char* name;
    std::function<void(Recorded&, int32_t)> answer;
    std::string body;
    Fields fields;
  };
  const std::vector<Case> cases = {
      {"small answer",
       [&](Recorded& r, int32_t id) {
         wire::BufferedWriter w;
         fill(w, {{"Content-Type", "application/json"}});
         w.writeHeader(200);
         w.write(small);
         r.p.server.respond(id, w);
         r.pump();
       },
       small,
       {{"content-type", "application/json"}}},
      {"streamed answer",
       [&](Recorded& r, int32_t id) {
         wire::BufferedWriter w;
         fill(w, {{"Content-Type", "application/octet-stream"}});
         w.writeHeader(200);
         // The queue is given 8 MiB, more than the whole stream. After each push, resume lets the
         // session send again.
         auto q = std::make_shared<wire::PieceQueue>(size_t{8} << 20, [] {});
         r.p.server.respondStreaming(id, w, q);
         r.pump();
         for (const auto& s : pieces) {
           q->push(s);
           r.p.server.resume(id);
           r.pump();
         }
         r.p.server.endBody(id, "tail", false);
         r.pump();
       },
       streamed,
       {{"content-type", "application/octet-stream"}}},
      {"header-heavy answer",
       [&](Recorded& r, int32_t id) {
         wire::BufferedWriter w;
         fill(w, many);
         w.writeHeader(203);
         w.write("many");
         r.p.server.respond(id, w);
         r.pump();
       },
       "many", many},
  };

  Recorded resting(true), plain(false);
  // Each pair first exchanges its prefaces and settings.
  for (Recorded* r : {&resting, &plain}) r->pump();  // the prefaces and settings
  // Twice round, so that the second answers meet a header table the first
  // filled.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const size_t restsBefore = resting.rests;
      for (Recorded* r : {&resting, &plain}) {
        // Every request also carries the large field set, so the request side sends big header
        // blocks in every case too.
        int32_t id = r->ask("/case?round=" + std::to_string(round), many);
        c.answer(*r, id);
        const Reply& reply = r->p.client.replies[id];
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.error, 0u);
        EXPECT_EQ(reply.body.size(), c.body.size());
        EXPECT_TRUE(reply.body == c.body);
        for (const auto& [k, v] : c.fields) EXPECT_EQ(reply.get(k), v) << k;
        EXPECT_EQ(reply.get("date"), kDate);
      }
      // The resting session must have rested during this case, so the comparison below covers
      // frames sent after the buffer was overwritten.
      EXPECT_GT(resting.rests, restsBefore);
      // Sizes are compared first, and equality through EXPECT_TRUE, so a mismatch does not print
      // about 100 KB of output.
      ASSERT_EQ(resting.sent.size(), plain.sent.size());
      EXPECT_TRUE(resting.sent == plain.sent);
    }
  }
  EXPECT_TRUE(resting.p.serverOk);
  EXPECT_TRUE(plain.p.serverOk);
}
