// Whether a request's Origin names the agent as the request reached it.
#include <gtest/gtest.h>

#include <string>

#include "core/http/frame_support.hpp"
#include "identity/authhttp.hpp"

namespace qb::testing {
namespace {

TEST(OriginIsOwn, SchemeHostAndPortOfTheRequestAreTheOrigin) {
  struct Case {
    const char* host;    // the request's Host
    bool https;          // the request came by https
    const char* origin;  // nullptr: no Origin field
    bool own;
  };
  const Case cases[] = {
      {"agent.example:8443", true, nullptr, true},
      {"agent.example:8443", true, "", true},
      {"agent.example:8443", true, "https://agent.example:8443", true},
      {"agent.example:8443", true, "HTTPS://Agent.Example:8443", true},
      {"agent.example:8443", true, "https://agent.example:08443", true},
      {"agent.example:8443", true, "http://agent.example:8443", false},
      {"agent.example:8443", true, "https://agent.example", false},
      {"agent.example:8443", true, "https://agent.example:443", false},
      {"agent.example:8443", true, "https://evil.example:8443", false},
      {"agent.example:8443", true, "https://agent.example.evil:8443", false},
      {"agent.example:8443", true, "null", false},
      {"agent.example:8443", true, "agent.example:8443", false},
      {"agent.example:8443", true, "https://agent.example:8443/", false},
      {"agent.example:8443", true, "https://agent.example:8443/login", false},
      {"agent.example:8443", true, "https://u@agent.example:8443", false},
      {"agent.example:8443", true, "https://agent.example:", false},
      {"agent.example:8443", true, "https://agent.example:99999", false},
      {"agent.example:8443", true, "ws://agent.example:8443", false},
      {"agent.example", true, "https://agent.example", true},
      {"agent.example", true, "https://agent.example:443", true},
      {"agent.example:443", true, "https://agent.example", true},
      {"agent.example", false, "http://agent.example:80", true},
      {"agent.example", false, "http://agent.example:443", false},
      {"[::1]:8090", false, "http://[::1]:8090", true},
      {"[::1]:8090", false, "http://[::1]:8091", false},
      {"[::1]:8090", false, "http://[::2]:8090", false},
      {"", false, "http://agent.example", false},
  };
  for (const auto& c : cases) {
    auto r = makeRequest("POST", "/api/auth/login");
    r.host = c.host;
    if (c.origin) r.headers.set("Origin", c.origin);
    EXPECT_EQ(originIsOwn(r, c.https), c.own)
        << "Host " << c.host << (c.https ? " by https" : " by http") << ", Origin " << (c.origin ? c.origin : "(none)");
  }
}

}  // namespace
}  // namespace qb::testing
