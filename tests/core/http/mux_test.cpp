/*
 * Tests ServeMux routing: patterns of a method and a path with {name}, {rest...}, {$} and
 * trailing-slash subtrees, where the most specific pattern wins whatever the registration order.
 * It also covers the router's own 404, 405 and 301 answers, the route match it records on a
 * request, and how placement and serve interact. Each handler from answerPattern echoes its
 * pattern and path values, so a body names the route that answered. check() compares status, body,
 * Location and Allow for each case. Pattern validation and cleanPath are covered last.
 */
#include "core/http/mux.hpp"

#include <algorithm>
#include <functional>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/http/frame_support.hpp"

using namespace qb;
using qb::testing::makeRequest;

namespace {

// Each handler answers its own pattern text and its path values.
http::Handler answerPattern(std::string pattern) {
  // Path values are appended in the order pathValues holds them, after the pattern text.
  return [pattern](http::ResponseWriter& w, http::Request& r) {
    std::string body = pattern;
    for (const auto& [k, v] : r.pathValues) body += " " + k + "=" + v;
    w.write(body);
  };
}

// The patterns overlap on purpose: a literal beside a {x} segment, a {rest...} tail, a subtree
// "/static/", an exact "{$}" and the "GET /" catch-all.
const std::vector<std::string> kPatterns = {
    "GET /health",
    "GET /api/fleet",
    "GET /api/fleet/{id}/config",
    "POST /api/fleet/{id}/configure",
    "GET /api/apps/catalog",
    "GET /api/apps/{x}",
    "GET /api/apps/hints/{page}",
    "DELETE /api/admin/users/{name}",
    "PATCH /api/admin/users/{name}",
    "GET /files/{rest...}",
    "GET /static/",
    "GET /exact/{$}",
    "GET /",
};

std::unique_ptr<http::ServeMux> muxOf(const std::vector<std::string>& patterns) {
  auto mux = std::make_unique<http::ServeMux>();
  for (const auto& p : patterns) mux->handle(p, answerPattern(p));
  return mux;
}

struct Case {
  std::string method, target;
  int status;
  std::string body;      // the handler's answer (or the router's text)
  std::string location;  // for 301
  std::string allow;     // for 405
};

void check(const http::ServeMux& mux, const Case& c) {
  auto r = makeRequest(c.method, c.target);
  http::RecordingWriter w;
  mux.serve(w, r);
  EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
  // An empty expected body leaves the body unchecked.
  if (!c.body.empty()) {
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
  // An empty expectation means the header must be absent, since get returns empty for a missing
  // key.
  EXPECT_EQ(w.sentHeaders.get("Location"), c.location) << c.method << " " << c.target;
  EXPECT_EQ(w.sentHeaders.get("Allow"), c.allow) << c.method << " " << c.target;
}

}  // namespace

TEST(ServeMux, MostSpecificPatternWinsWhateverTheOrder) {
  // HEAD is served by a GET route. An escaped slash is decoded into the value but stays within one
  // segment. "{$}" matches "/exact/" alone, so "/exact/more" falls to the catch-all. Allow lists,
  // sorted, every method whose pattern matches the path, with HEAD beside GET. Unclean paths
  // redirect to their cleaned form and keep the query and escapes.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "GET /health", "", ""},
      {"HEAD", "/health", 200, "GET /health", "", ""},
      {"GET", "/health?x=1", 200, "GET /health", "", ""},
      {"GET", "/api/fleet", 200, "GET /api/fleet", "", ""},
      {"GET", "/api/fleet/r1/config", 200, "GET /api/fleet/{id}/config id=r1", "", ""},
      {"GET", "/api/fleet/a%2Fb/config", 200, "GET /api/fleet/{id}/config id=a/b", "", ""},
      {"POST", "/api/fleet/r1/configure", 200, "POST /api/fleet/{id}/configure id=r1", "", ""},
      {"GET", "/api/apps/catalog", 200, "GET /api/apps/catalog", "", ""},
      {"GET", "/api/apps/other", 200, "GET /api/apps/{x} x=other", "", ""},
      {"GET", "/api/apps/hints/wan", 200, "GET /api/apps/hints/{page} page=wan", "", ""},
      {"DELETE", "/api/admin/users/bob", 200, "DELETE /api/admin/users/{name} name=bob", "", ""},
      {"PATCH", "/api/admin/users/bob", 200, "PATCH /api/admin/users/{name} name=bob", "", ""},
      {"GET", "/files/a/b%20c/d", 200, "GET /files/{rest...} rest=a/b c/d", "", ""},
      {"GET", "/static/js/app.js", 200, "GET /static/", "", ""},
      {"GET", "/static/", 200, "GET /static/", "", ""},
      {"GET", "/exact/", 200, "GET /exact/{$}", "", ""},
      {"GET", "/exact/more", 200, "GET /", "", ""},
      {"GET", "/nothing/here", 200, "GET /", "", ""},
      {"GET", "/api/fleet/r1/config/extra", 200, "GET /", "", ""},
      // the catch-all answers GET and HEAD only
      {"POST", "/api/nothing", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"POST", "/api/fleet/r1/config", 405, "", "", "GET, HEAD"},
      {"PUT", "/api/admin/users/bob", 405, "", "", "DELETE, GET, HEAD, PATCH"},
      // clean-path and trailing-slash redirects
      {"GET", "/static", 301, "<a href=\"/static/\">Moved Permanently</a>.\n\n", "/static/", ""},
      {"GET", "//health", 301, "", "/health", ""},
      {"GET", "/api/./fleet", 301, "", "/api/fleet", ""},
      {"GET", "/api/x/../fleet?q=1", 301, "", "/api/fleet?q=1", ""},
      {"POST", "/a//b", 301, "", "/a/b", ""},
      {"GET", "/files/a%20b//c", 301, "", "/files/a%20b/c", ""},
  };
  auto patterns = kPatterns;
  // A fixed seed makes the shuffled orders repeatable. Round 0 uses the order as listed.
  std::mt19937 rng(7);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("registration order " + std::to_string(round));
    auto mux = muxOf(patterns);
    for (const auto& c : cases) check(*mux, c);
    std::shuffle(patterns.begin(), patterns.end(), rng);
  }
}

TEST(ServeMux, OwnAnswersWithoutCatchAll) {
  // Without a catch-all: "/health/" does not match "/health", and a path served only by POST and
  // DELETE lists just those two in Allow, without HEAD.
  auto mux = muxOf({"GET /health", "GET /api/version", "POST /api/stage", "DELETE /api/stage"});
  const std::vector<Case> cases = {
      {"GET", "/", 404, "404 page not found\n", "", ""},
      {"GET", "/api/nothing", 404, "404 page not found\n", "", ""},
      {"GET", "/health/", 404, "404 page not found\n", "", ""},
      {"POST", "/api/version", 405, "Method Not Allowed\n", "", "GET, HEAD"},
      {"GET", "/api/stage", 405, "", "", "DELETE, POST"},
      {"HEAD", "/api/version", 200, "GET /api/version", "", ""},
  };
  for (const auto& c : cases) check(*mux, c);

  auto r = makeRequest("GET", "/missing");
  http::RecordingWriter w;
  mux->serve(w, r);
  EXPECT_EQ(w.sentHeaders.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeaders.get("X-Content-Type-Options"), "nosniff");
}

TEST(ServeMux, RecordsWhichRouteAnswered) {
  // After any serve, including a 405 or a redirect, routeMatchOf gives a record. Its pattern is
  // empty when no route answered, and specific is false for the catch-all. A request never served
  // has none.
  auto mux = muxOf({"GET /health", "GET /api/fleet/{id}/config", "GET /"});
  struct Want {
    std::string method, target, pattern;
    bool specific;
  };
  for (const auto& c : std::vector<Want>{
           {"GET", "/health", "GET /health", true},
           {"HEAD", "/api/fleet/r1/config", "GET /api/fleet/{id}/config", true},
           {"GET", "/api/nothing", "GET /", false},
           {"POST", "/health", "", false},
           {"GET", "//health", "", false},
       }) {
    auto r = makeRequest(c.method, c.target);
    http::RecordingWriter w;
    mux->serve(w, r);
    const auto* m = http::routeMatchOf(r);
    ASSERT_NE(m, nullptr) << c.target;
    EXPECT_EQ(m->pattern, c.pattern) << c.target;
    EXPECT_EQ(m->specific, c.specific) << c.target;
  }
  http::Request bare;
  EXPECT_EQ(http::routeMatchOf(bare), nullptr);
}

// Serving after a placement answers the request served, whatever request
// was placed before it.
TEST(ServeMux, ServingAfterAPlacementAnswersTheRequestServed) {
  auto mux = muxOf({"GET /health", "GET /api/fleet/{id}/config"});
  auto served = [&](const std::string& placed, const std::string& target) {
    // The placement result is discarded. Only its effect, if any, on the router matters, since a
    // different request is served.
    auto p = makeRequest("GET", placed);
    (void)mux->placement(p);
    auto r = makeRequest("GET", target);
    http::RecordingWriter w;
    mux->serve(w, r);
    return std::to_string(w.status) + " " + w.body;
  };
  EXPECT_EQ(served("/health", "/health"), "200 GET /health");
  EXPECT_EQ(served("/health", "/api/fleet/r1/config"), "200 GET /api/fleet/{id}/config id=r1");
  EXPECT_EQ(served("/api/fleet/r1/config", "/api/fleet/r2/config"), "200 GET /api/fleet/{id}/config id=r2");
  EXPECT_EQ(served("/nothing", "/health"), "200 GET /health");
  // A route registered between the placement and the serving answers.
  auto r = makeRequest("GET", "/late");
  // The route is added after placement and before serving, so serving must look the route up
  // again.
  EXPECT_EQ(mux->placement(r), http::Placement::Inline);  // the router's own 404
  mux->handle("GET /late", answerPattern("GET /late"));
  http::RecordingWriter w;
  mux->serve(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "GET /late");
}

// What a placement leaves on its request serves that request while the
// table and the fields it was found for are unchanged; any change makes the
// serving find the route anew.
TEST(ServeMux, APlacementsFindingServesOnlyWhatItWasFoundFor) {
  auto mux = muxOf({"GET /health", "GET /api/fleet/{id}/config"});
  auto other = muxOf({"GET /other"});
  struct Change {
    std::string name;
    std::function<void(http::Request&)> apply;
    const http::ServeMux* server;
    std::string want;
  };
  for (const auto& c : std::vector<Change>{
           {"none", [](http::Request&) {}, mux.get(), "200 GET /api/fleet/{id}/config id=r1"},
           {"path", [](http::Request& r) { r.path = r.rawPath = "/health"; }, mux.get(), "200 GET /health"},
           {"method", [](http::Request& r) { r.method = "POST"; }, mux.get(), "405 Method Not Allowed\n"},
           {"body flag", [](http::Request& r) { r.bodyTooLarge = true; }, mux.get(),
            "413 {\"error\":\"request body too large\"}\n"},
           {"table", [](http::Request&) {}, other.get(), "404 404 page not found\n"},
       }) {
    auto r = makeRequest("GET", "/api/fleet/r1/config");
    // A matched route places as Local and leaves a resolution on the request. Each change
    // afterwards (path, method, the body-size flag, or serving through another mux) must make
    // serving ignore that resolution. The flag leads to a 413 JSON error.
    EXPECT_EQ(mux->placement(r), http::Placement::Local) << c.name;
    ASSERT_NE(r.resolution, nullptr) << c.name;
    c.apply(r);
    // Served twice, as a request handed from the I/O thread to a worker is.
    for (int pass = 0; pass < 2; ++pass) {
      http::RecordingWriter w;
      c.server->serve(w, r);
      EXPECT_EQ(std::to_string(w.status) + " " + w.body, c.want) << c.name << " pass " << pass;
    }
  }
}

TEST(ServeMux, RefusesBadOrRepeatedPatterns) {
  // Each pattern breaks one rule: no path, a path not starting with a slash, an unclosed brace,
  // two wildcards or a partial wildcard in a segment, a repeated name, "..." or "{$}" before the
  // end, an empty or digit-led name, an unclean path, a bad method character, or a leading host.
  for (const std::string p :
       {"GET", "GET api/x", "GET /a/{", "GET /a/{x}{y}", "GET /a/x{y}", "GET /a/{x}/{x}", "GET /a/{x...}/b",
        "GET /a/{$}/b", "GET /a/{}", "GET /a/{1x}", "GET /a//b", "GET /a/../b", "GE(T /a", "GET example.com/a"}) {
    http::ServeMux mux;
    EXPECT_THROW(mux.handle(p, answerPattern(p)), std::invalid_argument) << p;
  }
  http::ServeMux mux;
  mux.handle("GET /a/{x}", answerPattern("one"));
  // The same method and path shape conflicts whatever the wildcard names, while another method on
  // that shape is accepted.
  EXPECT_THROW(mux.handle("GET /a/{y}", answerPattern("two")), std::invalid_argument);
  EXPECT_NO_THROW(mux.handle("POST /a/{y}", answerPattern("three")));
}

TEST(CleanPath, MatchesTheRouterForm) {
  // cleanPath adds a leading slash, collapses doubled slashes, resolves "." and "..", never climbs
  // above the root, keeps a trailing slash, and leaves percent-encoded dots alone.
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "/"},
           {"/", "/"},
           {"a/b", "/a/b"},
           {"/a//b/", "/a/b/"},
           {"/a/./b", "/a/b"},
           {"/a/b/..", "/a"},
           {"/a/b/../", "/a/"},
           {"/../../x", "/x"},
           {"/..", "/"},
           {"/a/%2e%2e/b", "/a/%2e%2e/b"},
       }) {
    EXPECT_EQ(http::cleanPath(in), want) << in;
  }
}
