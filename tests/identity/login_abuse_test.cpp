// Sign-in under attack, over the real server: a password check that races
// an account change, the limiter's counting, cross-site login forms, empty
// bearer headers, forwarded client addresses and floods of refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/metrics.hpp"
#include "core/http/security.hpp"
#include "identity/account.hpp"
#include "login_support.hpp"
#include "support/password_hasher.hpp"
#include "support/latch.hpp"

namespace qb::testing {
namespace {

const std::string kPassword = "correct horse battery";

std::string loginBody(const std::string& user, const std::string& password) {
  return toJSON(json{{"username", user}, {"password", password}});
}

// Holds every login after its password check until released.
class HeldPasswordCheck {
 public:
  HeldPasswordCheck() {
    setLoginCheckHookForTest([this] {
      held_.open();
      released_.wait();
    });
  }
  ~HeldPasswordCheck() {
    release();
    setLoginCheckHookForTest(nullptr);
  }
  void waitUntilHeld() { held_.wait(); }
  void release() { released_.open(); }

 private:
  qbtest::Latch held_;
  qbtest::Latch released_;
};

class LoginAbuse : public AgentFixture {};

// Behind a reverse proxy: the server trusts X-Forwarded-For, as the daemon's
// with --trust-proxy.
class LoginAbuseBehindProxy : public LoginAbuse {
 protected:
  LoginAbuseBehindProxy() { serverConfig_.trustProxy = true; }
};

TEST_F(LoginAbuse, AnAccountChangedDuringThePasswordCheckGetsNoSession) {
  struct Case {
    const char* what;
    std::function<void(State&)> change;
    int status;
  };
  const Case cases[] = {
      {"unchanged", [](State&) {}, 200},
      {"deleted", [](State& s) { std::erase_if(s.users, [](const User& u) { return u.name == "racer"; }); }, 401},
      {"demoted",
       [](State& s) {
         for (auto& u : s.users)
           if (u.name == "racer") u.role = RoleViewer;
       },
       401},
      {"new password",
       [](State& s) {
         for (auto& u : s.users)
           if (u.name == "racer") u.SetPassword(qbtest::cheapHasher(), "another long password");
       },
       401},
  };
  for (const auto& c : cases) {
    (void)st().Write([](State& s) {
      std::erase_if(s.users, [](const User& u) { return u.name == "racer"; });
      s.sessions.clear();
    });
    addUser("racer", RoleAdmin, kPassword);
    Reply rep;
    {
      HeldPasswordCheck hold;
      auto pending = std::async(std::launch::async, [&] {
        return call("POST", "/api/auth/login", loginBody("racer", kPassword), {}, {}, "127.0.4.1");
      });
      hold.waitUntilHeld();
      (void)st().Write(c.change);
      hold.release();
      rep = pending.get();
    }
    EXPECT_EQ(rep.status, c.status) << c.what << ": " << rep.body;
    size_t sessions = st().Read([](const State& s) { return s.sessions.size(); });
    if (c.status == 200) {
      EXPECT_EQ(sessions, 1u) << c.what;
    } else {
      EXPECT_EQ(rep.error(), "invalid credentials") << c.what;
      EXPECT_TRUE(rep.setCookies().empty()) << c.what;
      EXPECT_EQ(sessions, 0u) << c.what;
    }
  }
}

TEST_F(LoginAbuse, ASuccessTakesBackItsOwnAttemptOnly) {
  addUser("viewer1", RoleViewer, kPassword);
  const std::string from = "127.0.4.2";
  // Seven guesses, then one good login as someone else: the guesses still
  // count, so the eighth guess is the last one let through.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(call("POST", "/api/auth/login", loginBody("admin", "guess " + std::to_string(i)), {}, {}, from).status,
              401);
  ASSERT_TRUE(login("viewer1", kPassword, "", from));
  EXPECT_EQ(call("POST", "/api/auth/login", loginBody("admin", "guess 7"), {}, {}, from).status, 401);
  EXPECT_EQ(call("POST", "/api/auth/login", loginBody("admin", "guess 8"), {}, {}, from).status, 429);

  // Successes alone never fill the window.
  const std::string office = "127.0.4.3";
  for (int i = 0; i < 8; ++i) logins().allow(office);
  logins().takeBack(office);
  EXPECT_TRUE(login("viewer1", kPassword, "", office));
  EXPECT_TRUE(logins().allow(office));   // the eighth of the window
  EXPECT_FALSE(logins().allow(office));  // the ninth
}

TEST_F(LoginAbuse, ThePasswordChangeCheckCountsAsALoginAttempt) {
  addUser("carol", RoleViewer, kPassword);
  Creds c = addSession("carol", RoleViewer);
  const std::string from = "127.0.4.4";
  for (int i = 0; i < 8; ++i) logins().allow(from);
  auto body = toJSON(json{{"current_password", kPassword}, {"new_password", "a brand new password"}});
  auto limited = call("POST", "/api/auth/password", body, c, {}, from);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), "too many login attempts; try again shortly");
  EXPECT_TRUE(user("carol")->CheckPassword(qbtest::cheapHasher(), kPassword));

  const std::string other = "127.0.4.5";
  EXPECT_EQ(call("POST", "/api/auth/password", body, c, {}, other).status, 200);
  // The good check gave its attempt back.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(logins().allow(other)) << i;
  EXPECT_FALSE(logins().allow(other));
}

TEST_F(LoginAbuse, CrossSiteLoginFormsAreRefused) {
  struct Case {
    const char* site;  // nullptr: no header
    int status;
  };
  const Case cases[] = {{"cross-site", 403}, {"same-origin", 400}, {"same-site", 400}, {"none", 400}, {nullptr, 400}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.site) h.emplace_back("Sec-Fetch-Site", c.site);
    // A body that cannot be read: past the refusal it answers 400.
    auto rep = call("POST", "/api/auth/login", "{", {}, h, "127.0.4.6");
    EXPECT_EQ(rep.status, c.status) << (c.site ? c.site : "no header") << ": " << rep.body;
  }
}

TEST_F(LoginAbuse, AnEmptyBearerHeaderDoesNotFallBackToTheQuery) {
  Creds tok = addToken("ci", RoleViewer);
  struct Case {
    const char* auth;  // the Authorization header; nullptr: none
    int status;
  };
  const Case cases[] = {{"Bearer", 401}, {"Bearer ", 401}, {"Bearer   ", 401}, {nullptr, 200}, {"bearer x", 200}};
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.auth) h.emplace_back("Authorization", c.auth);
    auto rep = call("GET", "/api/auth/me?token=" + tok.bearer, "", {}, h);
    EXPECT_EQ(rep.status, c.status) << (c.auth ? c.auth : "none");
    if (c.status == 401) {
      EXPECT_EQ(rep.error(), "unauthorized");
    }
  }
}

TEST_F(LoginAbuseBehindProxy, ForwardedForLinesAreJoinedBeforeTheClientIsTaken) {
  // The caller's address is the frame's: the server marks each request with
  // its trust in the proxy; the route table gets the option as the daemon's.
  reconfigure([](Options& o) { o.trustProxy = true; });
  Creds viewer = addToken("viewer", RoleViewer);
  // A client puts its own line first; the proxy appends the real address.
  auto rep = call("POST", "/api/discard", "", viewer,
                  {{"X-Forwarded-For", "203.0.113.9"}, {"X-Forwarded-For", "198.51.100.7, 192.0.2.44"}});
  EXPECT_EQ(rep.status, 403);
  auto entries = audit();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front().remoteIP, "192.0.2.44");
}

TEST_F(LoginAbuse, FloodsOfRefusalsAndLongNamesDoNotGrowTheState) {
  Creds viewer = addToken("flood", RoleViewer);
  uint64_t droppedBefore = metrics().snapshot().auditDenialsDropped;
  for (int i = 0; i < 40; ++i) EXPECT_EQ(call("POST", "/api/discard", "", viewer).status, 403);
  size_t denied = 0;
  for (const auto& e : audit())
    if (e.actor == "token:flood") ++denied;
  EXPECT_EQ(denied, 30u);
  EXPECT_EQ(metrics().snapshot().auditDenialsDropped - droppedBefore, 10u);

  std::string name(1 << 20, 'n');
  EXPECT_EQ(call("POST", "/api/auth/login", loginBody(name, "x"), {}, {}, "127.0.4.7").status, 401);
  auto failed = audit().front();
  EXPECT_EQ(failed.operation, "login");
  EXPECT_EQ(failed.actor, std::string(64, 'n') + "…");
}

}  // namespace
}  // namespace qb::testing
