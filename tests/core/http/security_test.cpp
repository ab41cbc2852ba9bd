/*
 * Tests the HTTP frame that wraps every handler. routeLabel and unmatchedRouteLabel turn request
 * paths into a bounded set of metric labels. securityHeaders sets fixed response headers, adding
 * HSTS only over TLS. recoverPanics turns any thrown value into one logged 500. observe writes one
 * request line and counts each request by method, label and status. Every test drives handlers
 * directly through a RecordingWriter, and each Frame keeps its own Metrics, so no counts leak
 * between cases.
 */
#include "core/http/security.hpp"

#include <gtest/gtest.h>

#include "core/base/json.hpp"
#include "core/http/mux.hpp"
#include "core/http/frame_support.hpp"

using namespace qb;
using namespace std::chrono_literals;
using qb::testing::LogCapture;
using qb::testing::makeRequest;

// In the table, a 20-digit segment is kept while 21 digits collapse to {id}. A trailing slash is
// dropped on known routes. Any path outside /api, /health and /metrics becomes /ui, including
// "/API/version". Each extra segment under a known prefix also becomes {id}.
TEST(RouteLabel, CollapsesIdentifiers) {
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/api/fleet/r1/config", "/api/fleet/{id}/config"},
           {"/api/auth/sessions/3f2a", "/api/auth/sessions/{id}"},
           {"/api/admin/users/alice", "/api/admin/users/{id}"},
           {"/api/admin/tokens/7", "/api/admin/tokens/{id}"},
           {"/api/apps/logs/nginx", "/api/apps/logs/{id}"},
           {"/api/apps/hints/wan", "/api/apps/hints/{id}"},
           {"/api/interfaces/history", "/api/interfaces/history"},
           {"/api/config/x.y", "/api/config/{id}"},
           {"/api/config/a:b", "/api/config/{id}"},
           {"/api/oidc/login", "/api/{unknown}"},
           {"/api/version/", "/api/version"},
           {"/health/", "/health"},
           {"/metrics", "/metrics"},
           {"/", "/ui"},
           {"/assets/app.js", "/ui"},
           {"/api", "/ui"},
           {"/API/version", "/ui"},
           {"/api//version", "/api/{unknown}"},
           {"/api/config/12345678901234567890", "/api/config/12345678901234567890"},
           {"/api/config/123456789012345678901", "/api/config/{id}"},
           {"/api/admin/users/bob/extra.txt", "/api/admin/users/{id}/{id}"},
           {"/api/admin/users", "/api/admin/users"},
       }) {
    EXPECT_EQ(routeLabel(path), want) << path;
  }
}

// This differs from routeLabel on purpose. "/health/" gives "/ui" here but "/health" there, and a
// segment with "|" makes the whole path "/api/{unknown}" rather than "{id}".
TEST(RouteLabel, RequestsNoRouteMatchedShareOneLabel) {
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/api/version/anything/else", "/api/{unknown}"},
           {"/api/oidc/login", "/api/{unknown}"},
           {"/api/config/a|b", "/api/{unknown}"},
           {"/settings/users", "/ui"},
           {"/health/", "/ui"},
           {"/api", "/ui"},
       }) {
    EXPECT_EQ(unmatchedRouteLabel(path), want) << path;
  }
}

TEST(SecurityHeaders, OnEveryAnswerAndHSTSOnlyWithACertificate) {
  auto mux = std::make_shared<http::ServeMux>();
  mux->handle("GET /x", [](http::ResponseWriter& w, http::Request&) { w.write("x"); });
  auto h = securityHeaders([mux](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); });
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Permissions-Policy", "geolocation=(), microphone=(), camera=(), interest-cohort=()"},
      {"Content-Security-Policy",
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self' data:; "
       "connect-src 'self' ws: wss:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
  };
  // Both TLS states are crossed with a matched GET and a POST to a missing path. This checks the
  // headers on the mux's own 404 answers as well as on handler answers.
  for (bool tls : {false, true}) {
    for (const std::string target : {"/x", "/missing"}) {
      auto r = makeRequest(target == "/x" ? "GET" : "POST", target);
      r.tls = tls;  // the one listener serves TLS
      http::RecordingWriter w;
      // values(k) must hold exactly one entry, so this pre-set SAMEORIGIN must be overwritten
      // rather than sent alongside DENY.
      w.header().set("X-Frame-Options", "SAMEORIGIN");  // replaced, not added to
      h(w, r);
      for (const auto& [k, v] : want) {
        EXPECT_EQ(w.sentHeaders.values(k), std::vector<std::string>{v}) << k << " " << target;
      }
      // The empty string stands for an absent header: HSTS appears only when r.tls is set.
      EXPECT_EQ(w.sentHeaders.get("Strict-Transport-Security"), tls ? "max-age=31536000; includeSubDomains" : "")
          << target;
    }
  }
}

namespace {

// The full frame around one handler, with a counter set of its own.
struct Frame {
  Metrics metrics;
  http::Handler handler;
  // recoverPanics is outermost. A throw from the inner handler therefore unwinds past observe,
  // which then neither logs a request line nor counts the request, as the RecoverPanics cases
  // check.
  explicit Frame(http::Handler inner) { handler = recoverPanics(securityHeaders(observe(std::move(inner), metrics))); }
  // A key never seen reads as 0, so a test can assert that no request was counted.
  uint64_t count(const std::string& method, const std::string& route, int status) const {
    auto d = metrics.snapshot();
    auto it = d.requests.find(RequestKey{method, route, status});
    return it == d.requests.end() ? 0 : it->second;
  }
  size_t keys() const { return metrics.snapshot().requests.size(); }
};

}  // namespace

TEST(RecoverPanics, LogsOnceAndAnswers500) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&)> body;
    int wantStatus;
    std::string wantBody;
    std::string wantErr;
  };
  // The error JSON is appended to whatever the handler already wrote. In the "after status" case,
  // 202 and "partial" are already out, so the status stays 202 and the body becomes "partial" plus
  // this answer.
  const std::string answer = "{\"error\":\"internal error — see the agent log\"}\n";
  for (const auto& c : std::vector<Case>{
           {"exception", [](http::ResponseWriter&) { throw std::runtime_error("boom"); }, 500, answer, "err=boom"},
           {"other value", [](http::ResponseWriter&) { throw 42; }, 500, answer, "err=\"unknown failure\""},
           {"after status",
            [](http::ResponseWriter& w) {
              w.writeHeader(202);
              w.write("partial");
              throw std::logic_error("late");
            },
            202, "partial" + answer, "err=late"},
       }) {
    LogCapture logs;
    Frame f([&](http::ResponseWriter& w, http::Request&) { c.body(w); });
    auto r = makeRequest("POST", "/api/commit?x=1");
    http::RecordingWriter w;
    EXPECT_NO_THROW(f.handler(w, r)) << c.name;
    EXPECT_EQ(w.status, c.wantStatus) << c.name;
    EXPECT_EQ(w.body, c.wantBody) << c.name;
    EXPECT_EQ(w.sentHeaders.get("X-Frame-Options"), "DENY") << c.name;
    if (c.wantStatus == 500) {
      // Content-Type is checked only when the 500 itself was sent. Once a handler has set its own
      // status, the frame does not change the headers.
      EXPECT_EQ(w.sentHeaders.get("Content-Type"), "application/json") << c.name;
    }
    auto panics = logs.withMessage("panic serving request");
    ASSERT_EQ(panics.size(), 1u) << c.name;
    EXPECT_NE(panics[0].find("level=ERROR"), std::string::npos);
    // The logged path omits the query string: "/api/commit?x=1" appears as path=/api/commit.
    EXPECT_NE(panics[0].find(" method=POST path=/api/commit " + c.wantErr + " stack="), std::string::npos) << panics[0];
    EXPECT_TRUE(logs.withMessage("request").empty()) << c.name;
    EXPECT_EQ(f.keys(), 0u) << "a failed request is not counted";
  }
}

TEST(Observe, LogsAndCountsEveryRequest) {
  struct Case {
    int status;  // 0: the handler neither writes nor sets one
    std::string body;
    std::string level;
    int wantStatus;
  };
  for (const auto& c : std::vector<Case>{
           {0, "", "INFO", 200},
           {204, "", "INFO", 204},
           {201, "created", "INFO", 201},
           {404, "nope", "WARN", 404},
           {499, "", "WARN", 499},
           {502, "bad gateway", "ERROR", 502},
       }) {
    LogCapture logs;
    Frame f([&](http::ResponseWriter& w, http::Request&) {
      if (c.status) w.writeHeader(c.status);
      if (!c.body.empty()) w.write(c.body);
    });
    // The remote "[::1]:5555" must be logged as ip=::1, without the brackets or the port.
    auto r = makeRequest("GET", "/health?verbose=1", "[::1]:5555");
    http::RecordingWriter w;
    f.handler(w, r);
    auto lines = logs.withMessage("request");
    ASSERT_EQ(lines.size(), 1u);
    std::string want = "level=" + c.level +
                       " msg=request method=GET path=/health status=" + std::to_string(c.wantStatus) +
                       " bytes=" + std::to_string(c.body.size()) + " ms=";
    auto at = lines[0].find(want);
    ASSERT_NE(at, std::string::npos) << lines[0];
    auto rest = lines[0].substr(at + want.size());
    // The ms value may be any non-empty run of digits, so the timing itself is never pinned.
    auto digits = rest.find_first_not_of("0123456789");
    EXPECT_GT(digits, 0u) << lines[0];
    EXPECT_EQ(rest.substr(digits), " ip=::1\n") << lines[0];
    EXPECT_EQ(f.count("GET", "/health", c.wantStatus), 1u);
  }
}

TEST(Observe, OnlyTheLiveStreamSkipsTheRequestLine) {
  // Only the exact "/api/stream" matches. "/api/streamx" and "/api/stream/" fall through to the
  // mux's 404 and are labelled "/api/{unknown}".
  for (const std::string path : {"/api/stream", "/api/streamx", "/api/stream/"}) {
    LogCapture logs;
    http::ResponseWriter* seen = nullptr;
    auto mux = std::make_shared<http::ServeMux>();
    mux->handle("GET /api/stream", [&](http::ResponseWriter& w, http::Request&) {
      seen = &w;
      w.writeHeader(401);  // refused by the gate: still counted as the stream
    });
    Frame f([mux](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); });
    auto r = makeRequest("GET", path);
    http::RecordingWriter w;
    f.handler(w, r);
    if (path == "/api/stream") {
      EXPECT_EQ(seen, &w) << "the stream gets the connection's own writer";
      // The stream is counted as 101 even though its handler wrote 401, and it writes no request
      // line.
      EXPECT_EQ(f.count("GET", "/api/stream", 101), 1u);
      EXPECT_TRUE(logs.withMessage("request").empty());
    } else {
      EXPECT_EQ(seen, nullptr) << path;
      EXPECT_EQ(f.count("GET", "/api/{unknown}", 404), 1u) << path;
      EXPECT_EQ(logs.withMessage("request").size(), 1u) << path;
    }
  }
}

TEST(Observe, MetricKeysStayBounded) {
  auto mux = std::make_shared<http::ServeMux>();
  auto ok = [](http::ResponseWriter& w, http::Request&) { w.write("ok"); };
  mux->handle("GET /health", ok);
  mux->handle("GET /api/fleet/{id}/config", ok);
  mux->handle("GET /", ok);
  LogCapture logs;
  Frame f([mux](http::ResponseWriter& w, http::Request& r) { mux->serve(w, r); });
  struct Case {
    std::string method, target, route;
    int status;
  };
  // want is built from the same table, so equality also proves that no key outside it was created.
  std::map<RequestKey, uint64_t> want;
  for (const auto& c : std::vector<Case>{
           {"GET", "/health", "/health", 200},
           {"GET", "/api/fleet/r%7C1/config", "/api/fleet/{id}/config", 200},
           {"GET", "/api/fleet/r2/config", "/api/fleet/{id}/config", 200},
           {"GET", "/api/version/a/b/c", "/api/{unknown}", 200},
           {"GET", "/api/config/a%7Cb", "/api/{unknown}", 200},
           {"GET", "/some/page", "/ui", 200},
           {"GET", "/health/", "/ui", 200},
           {"POST", "/health", "/ui", 405},
           {"POST", "/api/x%7C200", "/api/{unknown}", 405},
           {"BREW", "/health", "/ui", 405},
           {"get", "/api/x", "/api/{unknown}", 405},
       }) {
    auto r = makeRequest(c.method, c.target);
    http::RecordingWriter w;
    f.handler(w, r);
    // Every method other than GET and POST, including lowercase "get" and "BREW", folds into
    // OTHER. This keeps the number of method values in the keys fixed.
    std::string method = c.method == "GET" || c.method == "POST" ? c.method : "OTHER";
    ++want[RequestKey{method, c.route, c.status}];
  }
  EXPECT_EQ(f.metrics.snapshot().requests, want);
}

TEST(StatusRecorder, KeepsTheLastStatusAndCountsBytes) {
  http::RecordingWriter inner;
  // statusRecorder passes header() through to the inner writer. Its own status follows the last
  // writeHeader, while the inner writer keeps the first, and bytes sums every write.
  statusRecorder rec(inner);
  rec.header().set("X-Test", "1");
  EXPECT_EQ(inner.header().get("X-Test"), "1");
  rec.writeHeader(202);
  rec.writeHeader(500);
  EXPECT_EQ(rec.status, 500);
  EXPECT_EQ(inner.status, 202) << "the first status went out";
  EXPECT_EQ(rec.write("abc"), 3u);
  rec.write("de");
  EXPECT_EQ(rec.bytes, 5);

  http::RecordingWriter inner2;
  statusRecorder rec2(inner2);
  // A write with no earlier writeHeader records 200.
  rec2.write("x");
  EXPECT_EQ(rec2.status, 200);
}
