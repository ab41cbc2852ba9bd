// HTTP/2 over TLS on the wire: libcurl and the curl and nghttp programs
// against the server with small test handlers, and against the agent's own
// handler chain. Only loopback addresses are used.
#include <gtest/gtest.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/http/curl_support.hpp"
#include "core/http/h2.hpp"
#include "core/http/httputil.hpp"
#include "core/http/server.hpp"
#include "core/http/server_support.hpp"
#include "identity/login_support.hpp"

using namespace std::chrono_literals;
using namespace qb;
using namespace qb::http;
using qbtest::runProgram;
using Cert = qbtest::TestCert;

namespace {

// The server on a free loopback port, serving on its own thread.
class Served {
 public:
  Served(Handler h, ServerConfig cfg) {
    cfg.addr = "127.0.0.1:0";
    srv_ = std::make_unique<Server>(cfg, std::move(h));
    srv_->listen();
    thread_ = std::thread([this] { srv_->serve(); });
  }
  ~Served() { stop(); }
  bool stop(std::chrono::milliseconds grace = 5s) {
    if (!thread_.joinable()) return true;
    bool ok = srv_->shutdown(std::chrono::steady_clock::now() + grace);
    thread_.join();
    return ok;
  }
  uint16_t port() const { return srv_->port(); }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port()) + path;
  }

 private:
  std::unique_ptr<Server> srv_;
  std::thread thread_;
};

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  long version = 0;  // CURL_HTTP_VERSION_*
  std::string body;
  Headers headers;
};

// One libcurl easy handle; it keeps its connection between requests.
class Curl {
 public:
  explicit Curl(std::string caFile = "", long version = CURL_HTTP_VERSION_2TLS)
      : h_(curl_easy_init()), ca_(std::move(caFile)), version_(version) {}
  ~Curl() {
    curl_slist_free_all(list_);
    curl_easy_cleanup(h_);
  }
  CURL* handle() { return h_; }

  // Sets up a request; the answer fills once it is performed.
  void prepare(Answer& a, const std::string& method, const std::string& url, const std::string& body = "",
               const std::vector<std::string>& headers = {}) {
    qbtest::setTransfer(h_, url, version_, ca_, 20000L);
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, qbtest::collectBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &a.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, qbtest::collectHeader);
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &a.headers);
    curl_easy_setopt(h_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method == "GET" || method == "HEAD" ? nullptr : method.c_str());
    if (!body.empty() || method == "POST") {
      body_ = body;
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, method == "HEAD" ? 0L : 1L);
    }
    curl_slist_free_all(list_);
    list_ = nullptr;
    for (const auto& x : headers) list_ = curl_slist_append(list_, x.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, list_);
  }
  void collect(Answer& a) {
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &a.status);
    curl_easy_getinfo(h_, CURLINFO_HTTP_VERSION, &a.version);
  }
  Answer call(const std::string& method, const std::string& url, const std::string& body = "",
              const std::vector<std::string>& headers = {}) {
    Answer a;
    prepare(a, method, url, body, headers);
    a.code = curl_easy_perform(h_);
    collect(a);
    return a;
  }

 private:
  CURL* h_;
  std::string ca_;
  long version_;
  std::string body_;
  curl_slist* list_ = nullptr;
};

// A handler whose "/slow" waits until released; every other path answers
// at once with its own path. It records the client address of each request.
struct Gate {
  std::promise<void> entered;
  std::promise<void> releaser;
  std::shared_future<void> release;
  std::mutex mu;
  std::vector<std::string> remotes;  // guarded by mu

  Gate() : release(releaser.get_future().share()) {}

  Handler handler() {
    return [this](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lk(mu);
        remotes.push_back(r.remoteAddr);
      }
      if (r.path == "/slow") {
        entered.set_value();
        release.wait();
        w.write("slow done");
        return;
      }
      if (r.path == "/echo") {
        w.header().set("Content-Type", "application/json");
        w.write("{\"proto\":\"" + r.proto + "\",\"bytes\":" + std::to_string(r.body.size()) + "}");
        return;
      }
      w.write(r.path);
    };
  }
};

}  // namespace

TEST(ServerH2, StreamsOnOneConnectionAnswerWhileOneWaits) {
  Cert cert;
  Gate gate;
  Served s(gate.handler(), cert.tls());

  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // The first request opens the connection; the others join it as streams.
  std::vector<std::unique_ptr<Curl>> handles;
  std::vector<Answer> answers(6);
  for (size_t i = 0; i < answers.size(); ++i) {
    handles.push_back(std::make_unique<Curl>(cert.cert()));
    handles[i]->prepare(answers[i], "GET", s.url("https", i == 0 ? "/slow" : "/fast/" + std::to_string(i)));
    curl_multi_add_handle(multi, handles[i]->handle());
  }
  auto entered = gate.entered.get_future();
  size_t finished = 0;
  bool released = false;
  for (int turn = 0; turn < 20000 && finished < answers.size(); ++turn) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      for (size_t i = 0; i < handles.size(); ++i) {
        if (handles[i]->handle() != m->easy_handle) continue;
        answers[i].code = m->data.result;
        handles[i]->collect(answers[i]);
        ++finished;
        // Every fast answer came while /slow still waited.
        if (i != 0) {
          EXPECT_FALSE(released) << i;
        }
      }
    }
    if (!released && finished == answers.size() - 1 && entered.wait_for(0s) == std::future_status::ready) {
      released = true;
      gate.releaser.set_value();
    }
    curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  ASSERT_TRUE(released);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].code, CURLE_OK) << i << ": " << curl_easy_strerror(answers[i].code);
    EXPECT_EQ(answers[i].version, CURL_HTTP_VERSION_2_0) << i;
    EXPECT_EQ(answers[i].body, i == 0 ? "slow done" : "/fast/" + std::to_string(i));
  }
  {
    std::lock_guard lk(gate.mu);
    ASSERT_EQ(gate.remotes.size(), answers.size());
    for (const auto& r : gate.remotes) EXPECT_EQ(r, gate.remotes.front()) << "one connection";
  }
  for (auto& h : handles) curl_multi_remove_handle(multi, h->handle());
  curl_multi_cleanup(multi);
}

TEST(ServerH2, BodiesOverTheLimitAndHeadOverHttp2) {
  Cert cert;
  Gate gate;
  ServerConfig cfg = cert.tls();
  cfg.maxBodyBytes = 1000;
  Served s(gate.handler(), cfg);
  Curl c(cert.cert());
  struct Case {
    std::string name, method, path, body;
    long status;
    std::string answer;
  };
  for (const auto& k : std::vector<Case>{
           {"small body", "POST", "/echo", std::string(1000, 'x'), 200, "{\"proto\":\"HTTP/2.0\",\"bytes\":1000}"},
           {"HEAD", "HEAD", "/head", "", 200, ""},
       }) {
    auto a = c.call(k.method, s.url("https", k.path), k.body);
    ASSERT_EQ(a.code, CURLE_OK) << k.name << ": " << curl_easy_strerror(a.code);
    EXPECT_EQ(a.version, CURL_HTTP_VERSION_2_0) << k.name;
    EXPECT_EQ(a.status, k.status) << k.name;
    EXPECT_EQ(a.body, k.answer) << k.name;
  }
  auto head = c.call("HEAD", s.url("https", "/head"));
  EXPECT_EQ(head.headers.get("content-length"), "5");

  // A body announced over the limit is refused at its headers, and the
  // connection goes on. Asked by a client that has sent its whole body when
  // the answer comes: curl 7.88 takes the stream's end for a framing error
  // when the 413 overtakes its body.
  std::string out = runProgram("/usr/bin/python3 " QB_SOURCE_DIR "/tests/core/http/h2_misbehave.py announced " +
                               std::to_string(s.port()) + " /echo 1001 /after");
  EXPECT_NE(out.find("status 413\nbody {\"error\":\"request body too large\"}\nstatus 200\nbody /after\n"),
            std::string::npos)
      << out;
}

TEST(ServerH2, ShutdownSendsGoawayAndLetsTheOpenStreamFinish) {
  Cert cert;
  Gate gate;
  Served s(gate.handler(), cert.tls());
  auto entered = gate.entered.get_future();
  auto client = std::async(std::launch::async,
                           [&] { return runProgram("nghttp -v --timeout=20 " + s.url("https", "/slow")); });
  ASSERT_EQ(entered.wait_for(20s), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { return s.stop(10s); });
  // Shutdown has begun (it marks the server at once); then the waiting
  // stream may finish. The listener cannot be probed for that: the nghttp
  // child holds a copy of its socket.
  std::this_thread::sleep_for(200ms);  // real time: no event tells when shutdown has begun
  gate.releaser.set_value();
  EXPECT_TRUE(stopped.get());
  std::string out = client.get();
  EXPECT_NE(out.find("recv GOAWAY frame"), std::string::npos) << out;
  EXPECT_NE(out.find("error_code=NO_ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("slow done"), std::string::npos) << out;
}

// As on HTTP/1: the idle time counts from the last answer. A connection
// asked again before it runs out stays open; left alone, it is ended with a
// GOAWAY (NO_ERROR).
TEST(ServerH2, AnIdleTimeCountsFromTheLastAnswer) {
  Cert cert;
  Gate gate;
  ServerConfig cfg = cert.tls();
  cfg.idleTimeout = 300ms;
  Served s(gate.handler(), cfg);
  const auto began = std::chrono::steady_clock::now();
  std::string out = runProgram("/usr/bin/python3 " QB_SOURCE_DIR "/tests/core/http/h2_misbehave.py paced " +
                               std::to_string(s.port()) + " /after 6 0.15");
  EXPECT_GT(std::chrono::steady_clock::now() - began, 600ms);
  std::string answers;
  for (int i = 0; i < 6; ++i) answers += "status 200\nbody /after\n";
  EXPECT_EQ(out, answers + "goaway 0\n");
}

// An idle connection hands its session's output buffer back, and the next
// request on it is answered as before.
TEST(ServerH2, AnIdleConnectionHoldsNoOutputBuffer) {
  Cert cert;
  Gate gate;
  Served s(gate.handler(), cert.tls());
  Curl c(cert.cert());
  for (const char* path : {"/first", "/second"}) {
    SCOPED_TRACE(path);
    auto a = c.call("GET", s.url("https", path));
    EXPECT_EQ(a.code, CURLE_OK);
    EXPECT_EQ(a.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(a.body, path);
    long opened = -1;
    curl_easy_getinfo(c.handle(), CURLINFO_NUM_CONNECTS, &opened);
    EXPECT_EQ(opened, path[1] == 'f' ? 1 : 0);  // the second goes on the same connection
    EXPECT_TRUE(qbtest::eventually([] { return h2::heldOutputBytes() == 0; }));
  }
}

TEST(ServerH2, PlainTextStaysHttp11) {
  Gate gate;
  Served s(gate.handler(), ServerConfig{});
  // Prior knowledge of h2 on plain text is refused.
  Curl prior("", CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  auto a = prior.call("GET", s.url("http", "/x"));
  EXPECT_TRUE(a.code != CURLE_OK || a.version != CURL_HTTP_VERSION_2_0) << a.body;
  // curl's h2c upgrade offer is ignored: the answer is HTTP/1.1.
  std::string out = runProgram("curl -sS --http2 -o /dev/null -w '%{http_version} %{http_code}' " +
                               s.url("http", "/x"));
  EXPECT_EQ(out, "1.1 200");
}

TEST(ServerH2, TlsOffersBothProtocols) {
  Cert cert;
  Gate gate;
  Served s(gate.handler(), cert.tls());
  struct Case {
    const char* flag;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"--http2", "2 200"}, {"--http1.1", "1.1 200"}}) {
    std::string out = runProgram(std::string("curl -sS ") + c.flag + " --cacert " + cert.cert() +
                                 " -o /dev/null -w '%{http_version} %{http_code}' " + s.url("https", "/x"));
    EXPECT_EQ(out, c.want) << c.flag;
  }
}

// The server's trust in X-Forwarded-For travels on every request it makes,
// whatever the protocol, and the caller's address follows it.
TEST(ServerProxyTrust, EveryRequestCarriesTheServersTrust) {
  Cert cert;
  for (bool trust : {false, true}) {
    std::mutex mu;
    std::vector<std::pair<bool, std::string>> seen;  // trustProxy and clientIP of each request; guarded by mu
    Handler h = [&](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lk(mu);
        seen.emplace_back(r.trustProxy, clientIP(r));
      }
      if (r.path == "/ws") {
        if (auto ws = r.upgrade(WebSocketOptions{}))
          while (ws->read()) {
          }
        return;
      }
      w.write("ok");
    };
    ServerConfig plainCfg;
    plainCfg.trustProxy = trust;
    ServerConfig tlsCfg = cert.tls();
    tlsCfg.trustProxy = trust;
    Served plain(h, plainCfg), secure(h, tlsCfg);
    const std::string forwarded = "X-Forwarded-For: 192.0.2.7";
    struct Case {
      const Served& s;
      std::string scheme;
      long version;
    };
    for (const auto& c : std::vector<Case>{{plain, "http", CURL_HTTP_VERSION_1_1},
                                           {secure, "https", CURL_HTTP_VERSION_1_1},
                                           {secure, "https", CURL_HTTP_VERSION_2_0}}) {
      Curl curl(cert.cert(), c.version == CURL_HTTP_VERSION_2_0 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
      auto a = curl.call("GET", c.s.url(c.scheme, "/x"), "", {forwarded});
      ASSERT_EQ(a.code, CURLE_OK) << c.scheme;
      EXPECT_EQ(a.status, 200) << c.scheme;
      EXPECT_EQ(a.version, c.version) << c.scheme;
    }
    {
      qbtest::RawConn ws(plain.port());
      ws.send(qbtest::kHandshake + forwarded + "\r\n\r\n");
      auto head = ws.readUntil("\r\n\r\n");
      EXPECT_TRUE(hasPrefix(head, "HTTP/1.1 101 Switching Protocols\r\n")) << head;
    }
    std::lock_guard lk(mu);
    const std::pair<bool, std::string> want{trust, trust ? "192.0.2.7" : "127.0.0.1"};
    EXPECT_EQ(seen, std::vector(4, want)) << "trust " << trust;
  }
}

// ---------------------------------------------------------------------------
// The agent's handler chain over HTTP/2

namespace {

class AgentOverH2 : public qb::testing::AgentFixture {
 protected:
  void SetUp() override {
    tls_ = true;
    std::filesystem::create_directories(dir().file("ui"));
    dir().write("ui/index.html", "<html>quillbrace</html>\n");
    dir().write("ui/app.js", "console.log('quillbrace');\n");
    AgentFixture::SetUp();
    reconfigure([this](Options& o) { o.uiDir = dir().file("ui"); });
  }
  Answer h2(const std::string& method, const std::string& target, const std::string& body = "",
            std::vector<std::string> headers = {}) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    headers.push_back("Expect:");
    return curl_.call(method, base_ + target, body, headers);
  }
  Curl curl_{dir().file("test.crt")};
};

}  // namespace

TEST_F(AgentOverH2, EveryKindOfAnswer) {
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    long status;
    std::string field, value;  // one answer field to check
  };
  for (const auto& c : std::vector<Case>{
           {"JSON", "GET", "/api/auth/status", {}, 200, "content-type", "application/json"},
           {"UI file with a range", "GET", "/app.js", {"Range: bytes=0-6"}, 206, "content-range", "bytes 0-6/27"},
           {"not found", "GET", "/assets/missing.js", {}, 404, "", ""},
           {"wrong method", "DELETE", "/api/auth/status", {}, 405, "allow", "GET, HEAD"},
           {"unclean path", "GET", "/api//auth/status", {}, 301, "location", "/api/auth/status"},
       }) {
    auto a = h2(c.method, c.target, "", c.headers);
    ASSERT_EQ(a.code, CURLE_OK) << c.name << ": " << curl_easy_strerror(a.code);
    EXPECT_EQ(a.version, CURL_HTTP_VERSION_2_0) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.field.empty()) {
      EXPECT_EQ(a.headers.get(c.field).substr(0, c.value.size()), c.value) << c.name;
    }
    EXPECT_FALSE(a.headers.has("connection")) << c.name;
  }
  EXPECT_EQ(h2("GET", "/app.js", "", {"Range: bytes=0-6"}).body, "console");
}

TEST_F(AgentOverH2, SignInThenPostWithTheCsrfToken) {
  addUser("ops", RoleAdmin, "correct horse battery");
  auto login = h2("POST", "/api/auth/login",
                  toJSON(json{{"username", "ops"}, {"password", "correct horse battery"}, {"totp", ""}}));
  ASSERT_EQ(login.status, 200) << login.body;
  ASSERT_EQ(login.version, CURL_HTTP_VERSION_2_0);
  std::string sid;
  for (const auto& c : login.headers.values("set-cookie")) {
    std::string prefix = std::string(qb::kSessionCookie) + "=";
    if (hasPrefix(c, prefix)) sid = c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  ASSERT_FALSE(sid.empty()) << "no session cookie";
  std::string csrf = json::parse(login.body)["csrf"].get<std::string>();
  std::string cookie = "Cookie: " + std::string(qb::kSessionCookie) + "=" + sid;

  auto me = h2("GET", "/api/auth/me", "", {cookie});
  EXPECT_EQ(me.status, 200) << me.body;
  auto refused = h2("POST", "/api/auth/logout", "", {cookie});
  EXPECT_EQ(refused.status, 401) << refused.body;
  auto out = h2("POST", "/api/auth/logout", "", {cookie, std::string(qb::kCSRFHeader) + ": " + csrf});
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(h2("GET", "/api/auth/me", "", {cookie}).status, 401);
}

TEST(ServerH2, ALargeAnswerWrittenInPiecesIsStreamedWhole) {
  Cert cert;
  // Pieces of 300 KB with a different letter each: over the threshold after
  // a few, so that most go out while the handler still writes.
  auto piece = [](int i) { return std::string(300 * 1000, static_cast<char>('a' + i % 26)); };
  Served s(
      [&](ResponseWriter& w, Request& r) {
        w.header().set("Content-Type", "text/x-test");
        for (int i = 0; i < 20; ++i) w.write(piece(i));
        if (r.path == "/fail") throw std::runtime_error("midway");
        w.write("end");
      },
      cert.tls());
  std::string want;
  for (int i = 0; i < 20; ++i) want += piece(i);
  want += "end";
  Curl c(cert.cert());
  auto a = c.call("GET", s.url("https", "/big"));
  ASSERT_EQ(a.code, CURLE_OK) << curl_easy_strerror(a.code);
  EXPECT_EQ(a.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(a.headers.get("content-type"), "text/x-test");
  EXPECT_FALSE(a.headers.has("content-length"));
  EXPECT_TRUE(a.body == want) << a.body.size() << " bytes of " << want.size();
  // A handler that fails midway: the stream is reset, the connection goes on.
  auto failed = c.call("GET", s.url("https", "/fail"));
  EXPECT_NE(failed.code, CURLE_OK);
  auto after = c.call("GET", s.url("https", "/big"));
  EXPECT_EQ(after.code, CURLE_OK);
  EXPECT_TRUE(after.body == want);
}

namespace {

// The byte at position i of a test answer: a loss or a swap shows.
char patternAt(size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }
std::string pattern(size_t from, size_t n) {
  std::string s(n, '\0');
  for (size_t k = 0; k < n; ++k) s[k] = patternAt(from + k);
  return s;
}

// What a client has received so far, for a handler that waits until the
// client has all it was sent: its stream then waits for the next piece.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  size_t bytes = 0;  // guarded by mu

  static size_t collect(char*, size_t s, size_t n, void* self) {
    auto& r = *static_cast<Received*>(self);
    std::lock_guard lk(r.mu);
    r.bytes += s * n;
    r.cv.notify_all();
    return s * n;
  }
  bool reached(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return bytes >= n; });
  }
};

// One write of a handler, and what it waits for after it.
struct Write {
  size_t bytes;
  bool pause = false;  // until the client has all that was streamed
};

}  // namespace

// Wherever the handler's end falls while its stream waits for more (after a
// pause, on a piece boundary, after an empty write), the answer arrives
// whole and ends.
TEST(ServerH2, AStreamedAnswerEndsWhereverItsHandlerStops) {
  constexpr size_t kThreshold = size_t{1} << 20;  // where a body starts to stream
  struct Case {
    const char* name;
    std::vector<Write> writes;
  } cases[] = {
      {"a line end after a pause", {{1500000, true}, {1}}},
      {"nothing after a pause", {{1500000, true}}},
      {"an empty write after a pause", {{1500000, true}, {0}}},
      {"a piece of exactly the threshold, then a pause", {{kThreshold, true}}},
      {"pauses between pieces, a short rest", {{kThreshold, true}, {2 * kThreshold + 5, true}, {100}}},
      {"a pause, then pieces without one", {{1200000, true}, {1200000}, {7}}},
  };
  Cert cert;
  for (const auto& k : cases) {
    Received got;
    Served s(
        [&](ResponseWriter& w, Request&) {
          size_t written = 0, streamed = 0;
          for (const auto& step : k.writes) {
            w.write(pattern(written, step.bytes));
            written += step.bytes;
            if (written - streamed >= kThreshold) streamed = written;
            if (step.pause && !got.reached(streamed)) return;
          }
        },
        cert.tls());
    size_t total = 0;
    for (const auto& step : k.writes) total += step.bytes;
    std::string body;
    CURL* h = curl_easy_init();
    qbtest::setTransfer(h, s.url("https", "/big"), CURL_HTTP_VERSION_2TLS, cert.cert(), 30000L);
    struct Sink {
      std::string* body;
      Received* got;
    } sink{&body, &got};
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t sz, size_t n, void* v) {
          auto* o = static_cast<Sink*>(v);
          o->body->append(p, sz * n);
          return Received::collect(p, sz, n, o->got);
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    CURLcode code = curl_easy_perform(h);
    long version = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
    curl_easy_cleanup(h);
    EXPECT_EQ(code, CURLE_OK) << k.name << ": " << curl_easy_strerror(code);
    EXPECT_EQ(version, CURL_HTTP_VERSION_2_0) << k.name;
    EXPECT_EQ(body.size(), total) << k.name;
    EXPECT_TRUE(body == pattern(0, total)) << k.name;
  }
}

// The end comes while the client's flow-control window holds the stream
// back: once the window opens, every byte follows.
TEST(ServerH2, AStreamedAnswerEndsWhileTheWindowIsShut) {
  Cert cert;
  std::promise<void> asked, ended;
  auto askedF = asked.get_future().share();
  auto endedF = ended.get_future().share();
  const size_t total = 1500000 + 1;
  Served s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/ended") {
          // Asked once the first stream's window is used up; answered once
          // its handler is done.
          asked.set_value();
          endedF.wait_for(20s);
          w.write("ok");
          return;
        }
        w.write(pattern(0, 1500000));
        askedF.wait_for(20s);
        w.write(pattern(1500000, 1));
        ended.set_value();
      },
      cert.tls());
  std::string want = pattern(0, total);
  std::string out = runProgram("/usr/bin/python3 " QB_SOURCE_DIR "/tests/core/http/h2_misbehave.py held " +
                               std::to_string(s.port()) + " /big 65535 /ended");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(want.data(), want.size(), md, &mdLen, EVP_sha256(), nullptr);
  std::string sum;
  for (unsigned i = 0; i < mdLen; ++i) sum += fmt::format("{:02x}", md[i]);
  EXPECT_EQ(out, "bytes " + std::to_string(total) + "\nsha256 " + sum + "\n");
}

// A client that opens its window by a trickle below the floor holds its
// answer as one that opens none: the stream is reset.
TEST(ServerH2, AnAnswerTakenByATrickleIsReset) {
  Cert cert;
  ServerConfig cfg = cert.tls();
  cfg.writeStallTimeout = 1s;
  cfg.writeStallBytes = 64 * 1024;
  Served s([](ResponseWriter& w, Request&) { w.write(std::string(4 << 20, 'x')); }, cfg);
  std::string out = runProgram("/usr/bin/python3 " QB_SOURCE_DIR "/tests/core/http/h2_misbehave.py trickle " +
                               std::to_string(s.port()) + " /big 1024 0.1");
  EXPECT_NE(out.find("reset 8\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("still open"), std::string::npos) << out;
}
