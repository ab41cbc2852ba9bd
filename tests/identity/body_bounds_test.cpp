// Request bodies that would cost the agent its memory, its CPU time or its
// stack are refused at once over the real server, anonymous or signed in,
// and the agent serves on.
#include <gtest/gtest.h>

#include <string>

#include "core/vyos/staging.hpp"
#include "login_support.hpp"

namespace qb::testing {
namespace {

// For depth 3 this gives [[[]]], which is balanced, valid JSON, so the server must refuse it for
// its depth alone and not for its syntax.
std::string nestedLists(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// For depth 2 this gives {"a":{"a":1}}: each level opens a one-member object, and depth closing
// braces follow the innermost 1.
std::string nestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += "{\"a\":";
  return s + "1" + std::string(depth, '}');
}

// An object of n distinct members, then the given ones.
std::string manyMembers(size_t n, const std::string& tail) {
  std::string s = "{";
  // The keys are k0, k1 and so on, so all of them are distinct; each member ends with a comma, so
  // tail must be a member for the body to stay valid JSON.
  for (size_t i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":0,";
  return s + tail + "}";
}

class BodyBounds : public AgentFixture {};

TEST_F(BodyBounds, DeepAndWideBodiesAreRefusedAndTheAgentLivesOn) {
  Creds op = addToken("op", RoleOperator);
  struct Case {
    const char* what;
    const char* target;
    std::string body;
    bool signedIn;
  };
  // Login cases go anonymous and the others carry the operator token, so the refusal is shown both
  // before and after sign-in.
  const Case cases[] = {
      {"login, lists 10,000 deep", "/api/auth/login", nestedLists(10000), false},
      {"login, a value 100,000 deep before another member", "/api/auth/login",
       "{\"x\":" + nestedLists(100000) + ",\"username\":\"a\"}", false},
      {"login, 200,000 members", "/api/auth/login", manyMembers(200000, "\"username\":[]"), false},
      {"stage, lists 10,000 deep", "/api/stage", nestedLists(10000), true},
      {"configure, objects 10,000 deep", "/api/configure", "[" + nestedObjects(10000) + "]", true},
      {"stage, 200,000 members", "/api/stage", manyMembers(200000, "\"op\":\"set\""), true},
      {"stage remove, 200,000 members", "/api/stage/remove", manyMembers(200000, "\"index\":\"x\""), true},
  };
  for (const auto& c : cases) {
    auto rep = call("POST", c.target, c.body, c.signedIn ? op : Creds{}, {}, "127.0.5.1");
    EXPECT_EQ(rep.status, 400) << c.what << ": " << rep.body.substr(0, 200);
    // The "invalid JSON: " prefix shows the refusal came from reading the body, not from a route's
    // own checks on its values.
    EXPECT_TRUE(rep.error().starts_with("invalid JSON: ")) << c.what << ": " << rep.body.substr(0, 200);
    // A /health check after each case shows the agent still serves once the body is refused.
    EXPECT_EQ(call("GET", "/health").status, 200) << c.what;
  }
}

TEST_F(BodyBounds, AnOversizedBodyIsRefusedThroughTheMiddleware) {
  Creds op = addToken("op", RoleOperator);
  // 17 << 20 is 17 MiB of spaces; the 413 and its fixed error body come from the size bound, not
  // from the stage route.
  auto rep = call("POST", "/api/stage", std::string(17 << 20, ' '), op);
  EXPECT_EQ(rep.status, 413);
  EXPECT_EQ(rep.body, "{\"error\":\"request body too large\"}\n");
  // The refusal still carries X-Frame-Options, so it passed through the header middleware as well.
  EXPECT_EQ(rep.headers.get("X-Frame-Options"), "DENY");
  bool logged = false;
  for (const auto& l : logs_.withMessage("request"))
    if (l.find("status=413") != std::string::npos && l.find("path=/api/stage") != std::string::npos) logged = true;
  EXPECT_TRUE(logged);
  // The refused body staged nothing.
  EXPECT_EQ(staging().Count(), 0u);
}

}  // namespace
}  // namespace qb::testing
