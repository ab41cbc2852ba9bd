// A login over the real server costs what its body is, no more: its fields
// are read without building the rest, an address already refused is
// answered before its body is read, and a login form posted from another
// origin is refused. Bodies of many small values that a signed-in caller
// sends are read within the bound and refused over it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/http/security.hpp"
#include "core/vyos/staging.hpp"
#include "login_support.hpp"

namespace qb::testing {
namespace {

const std::string kPassword = "correct horse battery";

// repeated(3, "[]") gives [],[],[]: n items joined by n - 1 commas, and n = 0 gives an empty
// string; the reserve is one byte more than needed.
std::string repeated(size_t n, std::string_view item) {
  std::string s;
  s.reserve(n * (item.size() + 1));
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ',';
    s += item;
  }
  return s;
}

// Unlike the helper in the body bounds test, this one writes no braces and ends every member with
// a comma, so the caller adds the braces and a last member.
std::string manyMembers(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\"k" + std::to_string(i) + "\":0,";
  return s;
}

// The credentials are written without braces so that they can follow padding members inside one
// object.
std::string creds(const std::string& password) { return "\"username\":\"ann\",\"password\":\"" + password + "\""; }

// {"username": "ann", "password": password}
std::string credsBody(const std::string& password) {
  std::string s = "{";
  s += creds(password);
  s += '}';
  return s;
}

// Keeps the failure messages readable: a body over 60 characters shows its first 60 and its size.
std::string shown(const std::string& s) {
  return s.size() <= 60 ? s : s.substr(0, 60) + "... (" + std::to_string(s.size()) + " bytes)";
}

class LoginBounds : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    // Every test signs in as ann, a viewer, with kPassword.
    addUser("ann", RoleViewer, kPassword);
  }
};

// Behind a reverse proxy that terminates TLS: X-Forwarded-Proto says the
// scheme the browser used.
class LoginBoundsBehindProxy : public LoginBounds {
 protected:
  void SetUp() override {
    // The server's trust is set before the base SetUp and the routes' option after it, through
    // reconfigure, so both read X-Forwarded headers.
    serverConfig_.trustProxy = true;
    LoginBounds::SetUp();
    reconfigure([](Options& o) { o.trustProxy = true; });
  }
};

class LoginBoundsOverTLS : public LoginBounds {
 protected:
  void SetUp() override {
    // Set before the base SetUp so that the agent is served over TLS.
    tls_ = true;
    LoginBounds::SetUp();
  }
};

TEST_F(LoginBounds, BodiesOfManySmallValuesCostNothingButTheirReading) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  };
  // 5,592,000 items of "[]" take 3 bytes each with their commas, and 8,388,000 zeros take 2, so
  // each list comes to 16,776,001 bytes with its brackets, just under 16 MiB. A login body that is
  // not an object, or has a list for its username, is refused with 400. Padding members of any
  // size are read past, and the password still decides the result.
  const Case cases[] = {
      {"16 MiB of empty lists", "[" + repeated(5592000, "[]") + "]", 400,
       "invalid JSON: expected an object, found a list"},
      {"16 MiB of zeros", "[" + repeated(8388000, "0") + "]", 400, "invalid JSON: expected an object, found a list"},
      {"1.3 million members and a wrong password", "{" + manyMembers(1300000) + creds("wrong") + "}", 401,
       "invalid credentials"},
      {"a member of 5 million empty lists and the password",
       "{\"pad\":[" + repeated(5000000, "[]") + "]," + creds(kPassword) + "}", 200, ""},
      {"lists 511 deep in a member and the password",
       "{\"pad\":" + std::string(511, '[') + std::string(511, ']') + "," + creds(kPassword) + "}", 200, ""},
      {"a long text in a member and the password",
       "{\"pad\":\"" + std::string(8 << 20, 'x') + "\"," + creds(kPassword) + "}", 200, ""},
      {"a list in place of the name", "{\"username\":[" + repeated(5000000, "[]") + "]}", 400,
       "invalid JSON: username: expected a string, found a list"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string from = "127.0.43." + std::to_string(10 + n++);
    logins().reset(from);
    auto rep = call("POST", "/api/auth/login", c.body, {}, {}, from);
    EXPECT_EQ(rep.status, c.status) << c.what << ": " << shown(c.body) << " -> " << rep.body;
    EXPECT_EQ(rep.error(), c.error) << c.what;
    // A session cookie is set exactly when the login succeeds.
    EXPECT_EQ(rep.setCookies().empty(), c.status != 200) << c.what;
  }
  // The agent still serves after reading all these bodies.
  EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(LoginBounds, ARefusedAddressIsAnsweredBeforeItsBodyIsRead) {
  const std::string from = "127.0.43.1";
  logins().reset(from);
  // Bodies that do not decode are no attempts: the address is not spent by them.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(call("POST", "/api/auth/login", "{", {}, {}, from).status, 400) << i;
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(call("POST", "/api/auth/login", credsBody("wrong"), {}, {}, from).status, 401) << i;
  // Eight wrong passwords spend the window of eight attempts that the login limiter gives each
  // key.
  ASSERT_TRUE(logins().refuses(from));

  // Spent: whatever the body, 429 without reading it (a syntax error, a
  // body that would be refused for its values, the right password).
  struct Case {
    const char* what;
    std::string body;
  };
  // The second body is about 15 MB and not an object; answered 429 like the rest, it shows that
  // neither its size nor its shape was judged.
  const Case cases[] = {
      {"a syntax error", "{"},
      {"not an object", "[" + repeated(5000000, "[]") + "]"},
      {"the right password", credsBody(kPassword)},
      {"no body", ""},
  };
  for (const auto& c : cases) {
    auto rep = call("POST", "/api/auth/login", c.body, {}, {}, from);
    EXPECT_EQ(rep.status, 429) << c.what << ": " << rep.body;
    EXPECT_EQ(rep.error(), "too many login attempts; try again shortly") << c.what;
    EXPECT_TRUE(rep.setCookies().empty()) << c.what;
  }
  // No failure was recorded for them: the refusals were answered before the body.
  size_t failures = 0;
  // Only the eight wrong passwords are audited as login entries from this address: the ten syntax
  // errors and the four refused bodies add none.
  for (const auto& e : audit())
    if (e.operation == "login" && e.remoteIP == from) ++failures;
  EXPECT_EQ(failures, 8u);

  // Another address is not held back.
  logins().reset("127.0.43.2");
  // A different address, once reset, signs in with the right password.
  EXPECT_TRUE(login("ann", kPassword, "", "127.0.43.2"));
}

TEST_F(LoginBounds, ALoginFormFromAnotherOriginIsRefused) {
  // The port is whatever follows the last colon of base_; a base ending in :40123 gives 40123.
  const std::string port = base_.substr(base_.rfind(':') + 1);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused;
  };
  const std::string self = "http://127.0.0.1:" + port;
  // A login form is accepted only with no Origin at all, or with exactly the agent's scheme, host
  // and port, where the scheme may be written in capitals. A path, a user, another port, a missing
  // port, https, or another name for the host each cause a refusal, and Sec-Fetch-Site cross-site
  // refuses even a matching Origin.
  const Case cases[] = {
      {"another site", {{"Origin", "https://evil.example"}}, true},
      {"another site, text/plain, no Sec-Fetch-Site",
       {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}},
       true},
      {"null", {{"Origin", "null"}}, true},
      {"the agent itself", {{"Origin", self}}, false},
      {"the agent itself, in capitals", {{"Origin", "HTTP://127.0.0.1:" + port}}, false},
      {"no Origin", {}, false},
      {"the same host, another port", {{"Origin", "http://127.0.0.1:1"}}, true},
      {"the same host, no port", {{"Origin", "http://127.0.0.1"}}, true},
      {"the same host and port, https", {{"Origin", "https://127.0.0.1:" + port}}, true},
      {"another name of the host", {{"Origin", "http://localhost:" + port}}, true},
      {"the agent with a path", {{"Origin", self + "/"}}, true},
      {"the agent with a user", {{"Origin", "http://x@127.0.0.1:" + port}}, true},
      {"the agent, but Sec-Fetch-Site cross-site", {{"Origin", self}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string from = "127.0.43." + std::to_string(30 + n++);
    logins().reset(from);
    auto rep = call("POST", "/api/auth/login", credsBody(kPassword), {}, c.headers, from);
    if (c.refused) {
      EXPECT_EQ(rep.status, 403) << c.what << ": " << rep.body;
      EXPECT_EQ(rep.error(), "cross-site login refused") << c.what;
      EXPECT_TRUE(rep.setCookies().empty()) << c.what;
      // Refused before the limiter: no attempt counted.
      EXPECT_FALSE(logins().refuses(from)) << c.what;
    } else {
      // An accepted form signs in and sets exactly one cookie.
      EXPECT_EQ(rep.status, 200) << c.what << ": " << rep.body;
      EXPECT_EQ(rep.setCookies().size(), 1u) << c.what;
    }
  }
  // Single sign-on starts with a GET: a POST there is no sign-on start.
  EXPECT_EQ(call("POST", "/api/oidc/login", "", {}, {{"Origin", "https://evil.example"}}).status, 405);
}

TEST_F(LoginBoundsOverTLS, TheOriginOfTheAgentIsItsHTTPSOrigin) {
  // Over TLS, only https with the agent's port counts as the agent's own origin; its http form, or
  // https without the port, is refused.
  const std::string port = base_.substr(base_.rfind(':') + 1);
  struct Case {
    std::string origin;
    int status;
  };
  const Case cases[] = {{"https://127.0.0.1:" + port, 200},
                        {"http://127.0.0.1:" + port, 403},
                        {"https://127.0.0.1", 403}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string from = "127.0.43." + std::to_string(60 + n++);
    logins().reset(from);
    auto rep = call("POST", "/api/auth/login", credsBody(kPassword), {}, {{"Origin", c.origin}}, from);
    EXPECT_EQ(rep.status, c.status) << c.origin << ": " << rep.body;
  }
}

TEST_F(LoginBoundsBehindProxy, TheSchemeIsTheOneTheProxyWasReachedBy) {
  const std::string port = base_.substr(base_.rfind(':') + 1);
  struct Case {
    std::string origin;
    const char* proto;  // X-Forwarded-Proto; nullptr: none
    int status;
  };
  // Behind the proxy, X-Forwarded-Proto https makes https the agent's scheme; without that header
  // the scheme stays http, so the https origin is refused.
  const Case cases[] = {
      {"https://127.0.0.1:" + port, "https", 200},
      {"http://127.0.0.1:" + port, "https", 403},
      {"http://127.0.0.1:" + port, nullptr, 200},
      {"https://127.0.0.1:" + port, nullptr, 403},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string from = "127.0.43." + std::to_string(70 + n++);
    logins().reset(from);
    std::vector<std::pair<std::string, std::string>> h = {{"Origin", c.origin}};
    if (c.proto) h.emplace_back("X-Forwarded-Proto", c.proto);
    auto rep = call("POST", "/api/auth/login", credsBody(kPassword), {}, h, from);
    EXPECT_EQ(rep.status, c.status) << c.origin << " via " << (c.proto ? c.proto : "no proto") << ": " << rep.body;
  }
}

TEST_F(LoginBounds, ASignedInBodyOfManySmallValuesIsReadWithinTheBoundAndRefusedOverIt) {
  Creds op = addToken("op", RoleOperator);
  // Each body is one set operation, with the padding in an extra pad member, so only the padding
  // decides the outcome.
  auto stage = [](const std::string& pad) {
    return "[{\"op\":\"set\",\"path\":[\"system\",\"host-name\",\"q\"],\"pad\":" + pad + "}]";
  };
  struct Case {
    const char* what;
    std::string body;
    std::string refusal;  // the start of the error; empty: staged
  };
  // Each bound is shown just inside and just over its limit: 900,000 zeros pass and 1,100,000
  // exceed the count of 1,000,000 values, while 1,000,000 empty lists and 1,300,000 members exceed
  // the 32 MiB bound. Each message ends with the byte offset where the limit was crossed, so only
  // its start is compared.
  const Case cases[] = {
      {"100,000 empty lists", stage("[" + repeated(100000, "[]") + "]"), ""},
      {"1,000,000 empty lists", stage("[" + repeated(1000000, "[]") + "]"),
       "invalid JSON: values taking more than 32 MiB at byte "},
      {"900,000 zeros", stage("[" + repeated(900000, "0") + "]"), ""},
      {"1,100,000 zeros", stage("[" + repeated(1100000, "0") + "]"), "invalid JSON: more than 1000000 values at byte "},
      {"200,000 members", stage("{" + manyMembers(200000) + "\"z\":0}"), ""},
      {"1,300,000 members", stage("{" + manyMembers(1300000) + "\"z\":0}"),
       "invalid JSON: values taking more than 32 MiB at byte "},
      {"lists 500 deep", stage(std::string(500, '[') + std::string(500, ']')), ""},
      {"a text of 15 MiB", stage("\"" + std::string(15 << 20, 'x') + "\""), ""},
  };
  // staged counts the accepted cases; after each case the staging count must equal it, so a
  // refused body stages nothing.
  size_t staged = 0;
  for (const auto& c : cases) {
    auto rep = call("POST", "/api/stage", c.body, op);
    if (c.refusal.empty()) {
      EXPECT_EQ(rep.status, 200) << c.what << ": " << rep.body.substr(0, 200);
      ++staged;
    } else {
      EXPECT_EQ(rep.status, 400) << c.what << ": " << rep.body.substr(0, 200);
      // Only the start of the error is compared, since it ends with a byte offset.
      EXPECT_TRUE(rep.error().starts_with(c.refusal)) << c.what << ": " << rep.error();
    }
    EXPECT_EQ(staging().Count(), staged) << c.what;
  }
}

}  // namespace
}  // namespace qb::testing
