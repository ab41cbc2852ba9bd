/*
 * Exercises the HTTP route table that routeTable builds from test dependencies, calling its
 * handler directly with made-up requests and no socket. The cases cover the public health answer,
 * the fallbacks for unknown paths and wrong methods with and without a UI directory, the headers
 * and request log added around the whole chain, the refusal of a table without options, and where
 * /metrics appears. Each test builds a fresh table, so options set through optionsWith only affect
 * that test's handler.
 */
#include "core/file_support.hpp"
#include "agent/routes.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/http/frame_support.hpp"
#include "support/answer.hpp"
#include "support/route_deps.hpp"

using namespace qb;
using qb::testing::LogCapture;
using qb::testing::makeRequest;
namespace fs = std::filesystem;

namespace {

// Runs one request with the given method and target through the handler and collects status,
// headers and body.
qb::testing::Answer call(const http::Handler& h, const std::string& method, const std::string& target) {
  return qb::testing::answerOf(h, makeRequest(method, target));
}

// Compared byte for byte, trailing newline included, so any change to the health answer or its
// reported version breaks every test using it.
const std::string kHealth = "{\"status\":\"ok\",\"version\":\"0.4.0\"}\n";

}  // namespace

// GET and HEAD get the same body here, and a query string, even one with a bare key, does not
// change which route matches.
TEST(Routes, HealthIsPublic) {
  auto h = routeTable(qbtest::testRouteDeps()).handler;
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{{"GET", "/health"},
                                                                                       {"HEAD", "/health"},
                                                                                       {"GET", "/health?probe=1&x"}}) {
    auto w = call(h, method, target);
    EXPECT_EQ(w.status, 200) << method << " " << target;
    EXPECT_EQ(w.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(w.body, kHealth) << method << " " << target;
  }
}

// Without a UI directory nothing logs "serving UI"; unknown paths fall to a plain-text 404, while
// a known path with the wrong method is 405 with the methods it does allow.
TEST(Routes, WithoutUIDirUnknownPathsAreNotFound) {
  LogCapture logs;
  auto h = routeTable(qbtest::testRouteDeps()).handler;
  EXPECT_TRUE(logs.withMessage("serving UI").empty());
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // For the 404 cases allow is empty: no Allow header is expected.
  for (const auto& c : std::vector<Case>{
           {"GET", "/", 404, "404 page not found\n", ""},
           {"GET", "/api/nothing", 404, "404 page not found\n", ""},
           {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
       }) {
    auto w = call(h, c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, c.body) << c.target;
    EXPECT_EQ(w.headers.get("Allow"), c.allow) << c.target;
  }
}

// With a UI directory every GET that no route claims, /api paths included, gets index.html, except
// a missing file under /assets, which stays 404; other methods on such paths are 405.
TEST(Routes, WithUIDirGetRequestsReachTheUI) {
  qbtest::ScratchDir scratch("qb-routes");
  fs::path dir = scratch.path();
  // The temporary stream writes and closes at the end of this statement, so index.html exists
  // before the table is built.
  std::ofstream(dir / "index.html") << "<p>ui</p>";

  LogCapture logs;
  auto h = routeTable(
               qbtest::testRouteDeps({.options = qbtest::optionsWith([&](Options& o) { o.uiDir = dir.string(); })}))
               .handler;
  // The table logs "serving UI" once, when it is built, with the directory as a field.
  auto serving = logs.withMessage("serving UI");
  ASSERT_EQ(serving.size(), 1u);
  EXPECT_NE(serving[0].find("level=INFO msg=\"serving UI\" dir=" + dir.string() + "\n"), std::string::npos)
      << serving[0];

  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  for (const auto& c : std::vector<Case>{
           {"GET", "/health", 200, kHealth, ""},
           {"GET", "/", 200, "<p>ui</p>", ""},
           {"GET", "/settings/users", 200, "<p>ui</p>", ""},
           {"GET", "/api/nothing", 200, "<p>ui</p>", ""},
           {"POST", "/api/nothing", 405, "Method Not Allowed\n", "GET, HEAD"},
           {"GET", "/assets/missing.js", 404, "404 page not found\n", ""},
       }) {
    auto w = call(h, c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(w.headers.get("Allow"), c.allow) << c.method << " " << c.target;
  }
}

// Both a matched route and a 404 carry the two headers, so they are added around the whole chain;
// the two calls give exactly two "request" log entries.
TEST(Routes, TheFullChainAnswersWithSecurityHeaders) {
  LogCapture logs;
  auto h = routeTable(qbtest::testRouteDeps()).handler;
  for (const std::string target : {"/health", "/nothing"}) {
    auto w = call(h, "GET", target);
    EXPECT_EQ(w.headers.get("X-Frame-Options"), "DENY") << target;
    EXPECT_EQ(w.headers.get("Referrer-Policy"), "no-referrer") << target;
  }
  EXPECT_EQ(logs.withMessage("request").size(), 2u);
}

// A null options pointer is refused when the table is built, not at the first request.
TEST(Routes, TheTableNeedsItsOptionValues) {
  RouteDeps deps = qbtest::testRouteDeps();
  deps.options = nullptr;
  EXPECT_THROW(routeTable(deps), std::invalid_argument);
}

// The level of /metrics comes from the options the table is given: public
// with --metrics-public, else behind the gate (so absent from a table
// without one).
TEST(Routes, MetricsLevelFollowsTheTablesOptions) {
  // Each value builds its own table; with metricsPublic off the route is missing from this table,
  // so the answer is 404 rather than a refusal.
  for (bool open : {false, true}) {
    auto h = routeTable(
                 qbtest::testRouteDeps({.options = qbtest::optionsWith([&](Options& o) { o.metricsPublic = open; })}))
                 .handler;
    EXPECT_EQ(call(h, "GET", "/metrics").status, open ? 200 : 404) << "metrics public " << open;
  }
}
