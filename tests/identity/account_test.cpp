/*
 * Exercises the agent's account endpoints over HTTP: password login with its session cookie and
 * CSRF token, logout, failed-login auditing and the per-address attempt limit, TOTP enrolment and
 * second-factor login, password change, session listing and revocation, and the public status
 * answer. Every TEST_F here starts from AccountTest, which adds an operator account with a known
 * password. Requests go through the fixture's call helper, which takes method, path, body,
 * credentials and, when given, the remote address. Results are checked both in the reply and
 * directly in state through st(), user(), findSession() and audit(). The SessionCookie test calls
 * requestIsHTTPS and setSessionCookie directly, without a running fixture.
 */
#include "identity/account.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/state/selfsigned.hpp"
#include "login_support.hpp"
#include "support/password_hasher.hpp"

using namespace qb;
using qb::testing::AgentFixture;
using qb::testing::Creds;
using qb::testing::makeRequest;
using qb::testing::Reply;

namespace {

// Plain password given to the fixture's account in SetUp; the login, TOTP and password-change
// tests sign in with it, so it must match what addUser stored.
const std::string kAlicePassword = "correct horse battery";

// True when every character is a digit or a to f. An empty string also passes, because
// find_first_not_of then returns npos, so callers check the length separately.
bool isLowerHex(const std::string& s) { return s.find_first_not_of("0123456789abcdef") == std::string::npos; }

// Builds the login request body. The totp field is always present; an empty value counts as no
// code given, which is why a TOTP-enabled account gets "two-factor code required" rather than a
// bad-code failure.
std::string loginBody(const std::string& user, const std::string& password, const std::string& totp = "") {
  return toJSON(json{{"username", user}, {"password", password}, {"totp", totp}});
}

// Audit entries of one operation, oldest first.
std::vector<AuditEntry> entries(const std::vector<AuditEntry>& newestFirst, const std::string& op) {
  std::vector<AuditEntry> out;
  // audit() lists newest first, so walking the reverse iterators yields oldest first. For example,
  // [logout, login#2, login#1] filtered on "login" gives [login#1, login#2], and tests can index
  // the first attempt as [0].
  for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it)
    if (it->operation == op) out.push_back(*it);
  return out;
}

// Fixture for the account tests: an AgentFixture plus one operator account whose password is
// kAlicePassword.
class AccountTest : public AgentFixture {
 protected:
  void SetUp() override {
    // The base setup runs before the account is added, so addUser works on the state AgentFixture
    // has prepared.
    AgentFixture::SetUp();
    addUser("alice", RoleOperator, kAlicePassword);
  }
};

}  // namespace

TEST_F(AccountTest, LoginOpensASessionThatTheCookieAndCSRFHeaderCarry) {
  // The name is matched without regard to case; the session carries it as stored.
  auto rep = call("POST", "/api/auth/login", loginBody("ALICE", kAlicePassword));
  ASSERT_EQ(rep.status, 200) << rep.body;
  auto v = rep.value();
  EXPECT_EQ(v["user"], "alice");
  EXPECT_EQ(v["role"], "operator");
  EXPECT_EQ(v["totp_enabled"], false);
  EXPECT_EQ(v["must_change_password"], false);
  const std::string csrf = v["csrf"];
  // The CSRF token is 48 lowercase hex characters, which encodes 24 bytes.
  EXPECT_EQ(csrf.size(), 48u);
  EXPECT_TRUE(isLowerHex(csrf));
  // Free-form answers list their keys in ascending order.
  EXPECT_EQ(rep.body.substr(0, 9), "{\"csrf\":\"");

  // Login sets exactly one cookie, the session cookie.
  ASSERT_EQ(rep.setCookies().size(), 1u);
  const std::string cookie = rep.setCookies()[0];
  const std::string id = qb::testing::cookieValue(rep);
  // The session id is 64 hex characters (32 bytes) and is the cookie value itself.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_TRUE(isLowerHex(id));
  // The fixture serves plain HTTP here, so the cookie carries an Expires date and
  // HttpOnly/SameSite but no Secure flag. The AccountOverTLS test checks the Secure variant.
  EXPECT_TRUE(hasPrefix(cookie, "quillbrace_session=" + id + "; Path=/; Expires=")) << cookie;
  EXPECT_TRUE(hasSuffix(cookie, " GMT; HttpOnly; SameSite=Strict")) << cookie;
  // No Max-Age and no Domain: the lifetime comes from Expires alone, and the cookie stays bound to
  // the host that set it.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos);
  EXPECT_EQ(cookie.find("Domain"), std::string::npos);

  // The session is stored under the full cookie value. Provider and user agent are recorded at
  // login, and the reply's expires_at uses the same format as the stored expiry.
  auto session = findSession(st(), id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->user, "alice");
  EXPECT_EQ(session->provider, "password");
  EXPECT_EQ(session->userAgent, "login-test");
  EXPECT_EQ(v["expires_at"], session->expiresAt.format());
  EXPECT_FALSE(user("alice")->lastLogin.isZero());

  auto logins = entries(audit(), "login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].actor, "alice");
  EXPECT_EQ(logins[0].role, "operator");
  EXPECT_EQ(logins[0].remoteIP, "127.0.0.1");
  EXPECT_TRUE(logins[0].success);

  // Reads need only the cookie.
  auto me = call("GET", "/api/auth/me", "", {id, "", ""});
  ASSERT_EQ(me.status, 200) << me.body;
  auto m = me.value();
  EXPECT_EQ(m["user"], "alice");
  EXPECT_EQ(m["kind"], "session");
  EXPECT_EQ(m["via"], "password");
  EXPECT_EQ(m["csrf"], csrf);
  // An operator may write but not administer; the e-mail is empty because the account has none.
  EXPECT_EQ(m["capabilities"], (json{{"admin", false}, {"write", true}}));
  EXPECT_EQ(m["sso_only"], false);
  EXPECT_EQ(m["email"], "");

  // Changes need the CSRF header too.
  auto noHeader = call("POST", "/api/auth/logout", "", {id, "", ""});
  EXPECT_EQ(noHeader.status, 401);
  EXPECT_EQ(noHeader.error(), "missing or invalid CSRF token");
  // A header of the right length and alphabet but the wrong value is also refused, so the check
  // compares the value and not just its shape.
  auto wrongHeader = call("POST", "/api/auth/logout", "", {id, std::string(48, 'a'), ""});
  EXPECT_EQ(wrongHeader.status, 401);

  auto out = call("POST", "/api/auth/logout", "", {id, csrf, ""});
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "{\"success\":true}\n");
  ASSERT_EQ(out.setCookies().size(), 1u);
  // Logout clears the cookie with an empty value and Max-Age=0, and the stored session is deleted.
  EXPECT_EQ(out.setCookies()[0], "quillbrace_session=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_FALSE(findSession(st(), id));
  EXPECT_EQ(entries(audit(), "logout").size(), 1u);

  // A cookie whose session has been removed gets the same "session expired" answer as a timed-out
  // one.
  auto after = call("GET", "/api/auth/me", "", {id, "", ""});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.error(), "session expired");
}

// Logout with a bearer token succeeds and is audited under "token:" plus the label, but it removes
// no session, not even one belonging to another principal.
TEST_F(AccountTest, LogoutWithATokenDropsNoSession) {
  auto session = addSession("alice", RoleOperator);
  auto token = addToken("ci", RoleViewer);
  auto rep = call("POST", "/api/auth/logout", "", token);
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "{\"success\":true}\n");
  EXPECT_TRUE(findSession(st(), session.cookie));
  auto e = entries(audit(), "logout");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].actor, "token:ci");
}

TEST_F(AccountTest, FailedLoginsAnswerAlikeAndAreAuditedAndLimited) {
  // The limit is counted per remote address, so every call in this test carries this address
  // explicitly.
  const std::string from = "127.0.3.1";
  // A body that is not a JSON object is refused and not counted.
  for (std::string bad : {"", "{", "[1]", "{\"username\": 5}"}) {
    auto rep = call("POST", "/api/auth/login", bad, {}, {}, from);
    EXPECT_EQ(rep.status, 400) << bad;
    EXPECT_TRUE(hasPrefix(rep.error(), "invalid JSON: ")) << rep.body;
  }

  // An unknown user and a wrong password get byte-identical 401 replies with no cookie; only the
  // audit entries show which case occurred.
  auto noUser = call("POST", "/api/auth/login", loginBody("mallory", kAlicePassword), {}, {}, from);
  auto badPassword = call("POST", "/api/auth/login", loginBody("Alice", "wrong password!"), {}, {}, from);
  for (const auto& rep : {noUser, badPassword}) {
    EXPECT_EQ(rep.status, 401);
    EXPECT_EQ(rep.body, "{\"error\":\"invalid credentials\"}\n");
    EXPECT_TRUE(rep.setCookies().empty());
  }
  auto failures = entries(audit(), "login");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].actor, "mallory");
  EXPECT_EQ(failures[0].error, "no such user");
  EXPECT_EQ(failures[1].actor, "Alice");  // as submitted
  EXPECT_EQ(failures[1].error, "bad password");
  for (const auto& e : failures) {
    EXPECT_FALSE(e.success);
    // Failed attempts carry no role in the audit entry, since no account was authenticated.
    EXPECT_EQ(e.role, "");
    EXPECT_EQ(e.remoteIP, "127.0.3.1");
  }

  // A successful login takes back only its own attempt: the two failures
  // still count, six more attempts pass, the next is refused without
  // looking at the credentials.
  ASSERT_TRUE(login("alice", kAlicePassword, "", from));
  // Count so far: the two failures above still stand after the successful login, and these six
  // make eight. The next attempt from this address is the one refused.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(call("POST", "/api/auth/login", loginBody("nobody", "x"), {}, {}, from).status, 401) << i;
  // Correct credentials still get 429 once the limit is reached.
  auto limited = call("POST", "/api/auth/login", loginBody("alice", kAlicePassword), {}, {}, from);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.error(), "too many login attempts; try again shortly");
  // Another address is not affected.
  EXPECT_EQ(call("POST", "/api/auth/login", loginBody("nobody", "x"), {}, {}, "127.0.3.2").status, 401);
}

TEST(SessionCookie, SecureExactlyOverHTTPS) {
  // Expected Secure flag by source: a TLS request, or a configured certificate, sets it.
  // X-Forwarded-Proto counts only when the proxy is trusted, and then its first comma-separated
  // entry, trimmed, must be exactly lowercase "https". So " https , http" is secure, while "http,
  // https" and "HTTPS" are not.
  struct Case {
    const char* name;
    bool requestTLS;
    std::string cert;
    bool trustProxy;
    std::string forwardedProto;
    bool secure;
  } cases[] = {
      {"plain HTTP", false, "", false, "", false},
      {"request over TLS", true, "", false, "", true},
      {"agent serves TLS", false, "/x/agent.crt", false, "", true},
      {"trusted proxy says https", false, "", true, " https , http", true},
      {"trusted proxy says http", false, "", true, "http, https", false},
      {"trusted proxy says HTTPS", false, "", true, "HTTPS", false},
      {"untrusted proxy header", false, "", false, "https", false},
  };
  // A fixed id and expiry make the whole Set-Cookie line predictable; the expiry is rendered as
  // the HTTP date in want.
  Session s;
  s.id = std::string(64, 'a');
  s.expiresAt = *RecordTime::parse("2030-05-06T07:08:09Z");
  for (const auto& c : cases) {
    Options o;
    o.tlsCert = c.cert;
    o.trustProxy = c.trustProxy;
    auto r = makeRequest("POST", "/api/auth/login");
    r.tls = c.requestTLS;
    // An empty forwardedProto means the header is absent rather than set empty.
    if (!c.forwardedProto.empty()) r.headers.set("X-Forwarded-Proto", c.forwardedProto);
    // requestIsHTTPS and setSessionCookie must agree: the cookie has Secure exactly when the
    // request counts as HTTPS.
    EXPECT_EQ(requestIsHTTPS(o, r), c.secure) << c.name;
    http::RecordingWriter w;
    setSessionCookie(o, w, r, s);
    // Secure, when present, sits between HttpOnly and SameSite=Strict.
    std::string want = "quillbrace_session=" + s.id + "; Path=/; Expires=Mon, 06 May 2030 07:08:09 GMT; HttpOnly" +
                       (c.secure ? "; Secure" : "") + "; SameSite=Strict";
    EXPECT_EQ(w.header().get("Set-Cookie"), want) << c.name;
  }
}

TEST_F(AccountTest, TOTPEnrolmentAndLoginWithTheSecondFactor) {
  auto creds = login("alice", kAlicePassword);
  ASSERT_TRUE(creds);

  // Begin twice: only the second secret counts.
  auto first = call("POST", "/api/auth/totp/begin", "", *creds).value();
  auto second = call("POST", "/api/auth/totp/begin", "", *creds);
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string secret = second.value()["secret"];
  // The secret is 32 characters, and the same string appears as the secret parameter of the
  // otpauth URI.
  EXPECT_EQ(secret.size(), 32u);
  EXPECT_NE(secret, first["secret"]);
  const std::string uri = second.value()["uri"];
  // The URI label is the issuer, the account name and the host name. The query parameters appear
  // in alphabetical order with a 6-digit, 30-second SHA1 code.
  EXPECT_TRUE(hasPrefix(uri, "otpauth://totp/Quillbrace:alice@" + hostnameOrDefault())) << uri;
  EXPECT_TRUE(hasSuffix(uri, "?algorithm=SHA1&digits=6&issuer=Quillbrace&period=30&secret=" + secret)) << uri;
  // Begin only stores the secret as pending: TOTP stays disabled and nothing is audited until a
  // code is confirmed.
  EXPECT_EQ(user("alice")->totpPending, secret);
  EXPECT_FALSE(user("alice")->totpEnabled);
  EXPECT_TRUE(entries(audit(), "totp-enable").empty());

  auto now = std::chrono::system_clock::now();
  // A valid code for the replaced first secret is refused with 400, since only the pending secret
  // is checked.
  auto stale = call("POST", "/api/auth/totp/confirm",
                    toJSON(json{{"code", totpCode(first["secret"].get<std::string>(), now)}}), *creds);
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.error(), "that code did not match — check the clock on your device");
  // A current code for the pending secret enables TOTP, moves the secret from pending to active,
  // and writes one totp-enable audit entry.
  auto confirmed = call("POST", "/api/auth/totp/confirm", toJSON(json{{"code", totpCode(secret, now)}}), *creds);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.body, "{\"success\":true}\n");
  auto u = user("alice");
  EXPECT_TRUE(u->totpEnabled);
  EXPECT_EQ(u->totpSecret, secret);
  EXPECT_EQ(u->totpPending, "");
  EXPECT_EQ(entries(audit(), "totp-enable").size(), 1u);
  // Nothing is pending any more.
  auto again = call("POST", "/api/auth/totp/confirm", toJSON(json{{"code", totpCode(secret, now)}}), *creds);
  EXPECT_EQ(again.error(), "start enrolment first");

  // Login now asks for the code.
  size_t loginsBefore = entries(audit(), "login").size();
  // With TOTP enabled, a correct password and an empty code get 401 with totp_required, so the
  // client can ask for the code.
  auto needCode = call("POST", "/api/auth/login", loginBody("alice", kAlicePassword));
  EXPECT_EQ(needCode.status, 401);
  EXPECT_EQ(needCode.value(), (json{{"error", "two-factor code required"}, {"totp_required", true}}));
  EXPECT_EQ(entries(audit(), "login").size(), loginsBefore);  // not audited

  // A malformed code (seven characters, one a letter) gets the generic credentials answer, and is
  // audited as "bad totp" unlike the missing-code case.
  auto wrongCode = call("POST", "/api/auth/login", loginBody("alice", kAlicePassword, "000000x"));
  EXPECT_EQ(wrongCode.status, 401);
  EXPECT_EQ(wrongCode.error(), "invalid credentials");
  EXPECT_EQ(entries(audit(), "login").back().error, "bad totp");

  // The code of the next step (the current one was spent on the confirmation).
  auto withCode = login("alice", kAlicePassword, totpCode(secret, now + std::chrono::seconds(30)));
  // A login with the next step's code succeeds, and /me then reports totp_enabled.
  ASSERT_TRUE(withCode);
  EXPECT_EQ(call("GET", "/api/auth/me", "", *withCode).value()["totp_enabled"], true);

  // The policy keeps the second factor on.
  (void)st().Write([](State& s) { s.settings.requireTOTP = true; });
  // Under the requireTOTP policy, disabling is refused with 403 and the account keeps its second
  // factor.
  auto refused = call("POST", "/api/auth/totp/disable", "", *withCode);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "two-factor is required by policy and cannot be disabled");
  EXPECT_TRUE(user("alice")->totpEnabled);

  (void)st().Write([](State& s) { s.settings.requireTOTP = false; });
  // Once the policy is off, disabling clears both the flag and the stored secret and is audited.
  auto disabled = call("POST", "/api/auth/totp/disable", "", *withCode);
  ASSERT_EQ(disabled.status, 200);
  u = user("alice");
  EXPECT_FALSE(u->totpEnabled);
  EXPECT_EQ(u->totpSecret, "");
  EXPECT_EQ(entries(audit(), "totp-disable").size(), 1u);
}

// Checks the account-bound actions with an admin token: TOTP begin and password change answer 400.
// Confirm reports "start enrolment first" because a token has no pending secret.
TEST_F(AccountTest, TOTPAndPasswordChangeNeedAnAccount) {
  auto token = addToken("ci", RoleAdmin);
  auto begin = call("POST", "/api/auth/totp/begin", "", token);
  EXPECT_EQ(begin.status, 400);
  EXPECT_EQ(begin.error(), "two-factor enrolment requires a user session");
  auto confirm = call("POST", "/api/auth/totp/confirm", "{\"code\":\"123456\"}", token);
  EXPECT_EQ(confirm.error(), "start enrolment first");
  auto change = call("POST", "/api/auth/password", "{}", token);
  EXPECT_EQ(change.status, 400);
  EXPECT_EQ(change.error(), "password changes require a user session, not a token");
  // Disabling without an account changes nothing and still succeeds.
  EXPECT_EQ(call("POST", "/api/auth/totp/disable", "", token).status, 200);
}

TEST_F(AccountTest, PasswordChangeKeepsOnlyTheCallersSession) {
  auto mine = login("alice", kAlicePassword);
  ASSERT_TRUE(mine);
  // A second session for the same account, which must survive every refused change and end with
  // the successful one.
  auto other = addSession("alice", RoleOperator);
  (void)st().Write([](State& s) { s.users[0].mustChangePassword = true; });

  // The current password is checked first; a wrong one gets 403 before the new one is looked at.
  auto wrong = call("POST", "/api/auth/password",
                    toJSON(json{{"current_password", "not my password"}, {"new_password", "a long new password"}}),
                    *mine);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(wrong.error(), "current password is incorrect");
  // "elevenchars" is 11 characters, one below the minimum, so it gets 400.
  auto shortOne = call("POST", "/api/auth/password",
                       toJSON(json{{"current_password", kAlicePassword}, {"new_password", "elevenchars"}}), *mine);
  EXPECT_EQ(shortOne.status, 400);
  EXPECT_EQ(shortOne.error(), "password must be at least 12 characters");
  // A body that does not decode is refused by the checks.
  EXPECT_EQ(call("POST", "/api/auth/password", "{oops", *mine).status, 403);
  // None of the refused attempts ended the other session.
  EXPECT_TRUE(findSession(st(), other.cookie));

  // "twelve chars" is exactly 12 characters, so the minimum itself is accepted.
  auto ok = call("POST", "/api/auth/password",
                 toJSON(json{{"current_password", kAlicePassword}, {"new_password", "twelve chars"}}), *mine);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"success\":true}\n");
  EXPECT_EQ(entries(audit(), "change-password").size(), 1u);
  // A successful change clears the must-change flag set above and writes one change-password audit
  // entry.
  EXPECT_FALSE(user("alice")->mustChangePassword);
  // The caller's session stays valid while the other session for the account is ended.
  EXPECT_EQ(call("GET", "/api/auth/me", "", *mine).status, 200);
  EXPECT_EQ(call("GET", "/api/auth/me", "", other).error(), "session expired");
  // The new password is stored hashed; checking it uses the same cheap hasher the test setup
  // relies on.
  EXPECT_TRUE(user("alice")->CheckPassword(qbtest::cheapHasher(), "twelve chars"));
}

TEST_F(AccountTest, SessionListsAndRevocationFollowTheRole) {
  auto alice = addSession("alice", RoleOperator);
  auto aliceToo = addSession("alice", RoleOperator);
  auto boss = addSession("boss", RoleAdmin);  // no account needed for the listing

  auto mine = call("GET", "/api/auth/sessions", "", alice);
  ASSERT_EQ(mine.status, 200) << mine.body;
  auto list = mine.value();
  // An operator's list shows only its own two sessions, even though a third session exists.
  ASSERT_EQ(list.size(), 2u);
  int current = 0;
  for (const auto& v : list) {
    EXPECT_EQ(v["user"], "alice");
    // Each session is listed by the first 12 characters of its cookie, never the full value, and
    // exactly one entry is flagged as the caller's own.
    EXPECT_EQ(v["id"].get<std::string>().size(), 12u);
    if (v["current"] == true) {
      ++current;
      EXPECT_EQ(v["id"], alice.cookie.substr(0, 12));
    }
  }
  EXPECT_EQ(current, 1);
  // The view's keys in their declared order.
  EXPECT_TRUE(hasPrefix(mine.body, "[{\"id\":\"" + alice.cookie.substr(0, 12) +
                                       "\",\"user\":\"alice\",\"role\":\"operator\",\"remote_ip\":"))
      << mine.body;

  // An administrator sees all three sessions.
  EXPECT_EQ(call("GET", "/api/auth/sessions", "", boss).value().size(), 3u);

  // Somebody else's session is invisible to a non-administrator.
  auto hidden = call("DELETE", "/api/auth/sessions/" + boss.cookie.substr(0, 12), "", alice);
  // The answer is 404 "no such session" rather than a permission error, and the session is left in
  // place.
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.error(), "no such session");
  EXPECT_TRUE(findSession(st(), boss.cookie));

  // Revocation takes the 12-character listed id, answers with the number revoked, and writes a
  // revoke-session audit entry.
  auto revoked = call("DELETE", "/api/auth/sessions/" + aliceToo.cookie.substr(0, 12), "", boss);
  ASSERT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"revoked\":1}\n");
  EXPECT_FALSE(findSession(st(), aliceToo.cookie));
  EXPECT_EQ(entries(audit(), "revoke-session").size(), 1u);

  // Revoking one's own session leaves the cookie; the next request fails.
  auto own = call("DELETE", "/api/auth/sessions/" + alice.cookie.substr(0, 12), "", alice);
  ASSERT_EQ(own.status, 200);
  // Revoking one's own session sends no clearing cookie; the old cookie fails on the next request.
  EXPECT_TRUE(own.setCookies().empty());
  EXPECT_EQ(call("GET", "/api/auth/sessions", "", alice).error(), "session expired");
}

// For a token, /me gives just name, role, kind and capabilities, with no csrf, provider, e-mail or
// TOTP fields. A viewer token may neither write nor administer.
TEST_F(AccountTest, MeDescribesTokenPrincipals) {
  auto token = addToken("deploy", RoleViewer);
  auto rep = call("GET", "/api/auth/me", "", token);
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.value(), (json{{"user", "token:deploy"},
                               {"role", "viewer"},
                               {"kind", "token"},
                               {"capabilities", {{"write", false}, {"admin", false}}}}));
}

TEST_F(AccountTest, StatusIsPublic) {
  // The status endpoint is called with no credentials. Its keys come out in alphabetical order.
  auto rep = call("GET", "/api/auth/status");
  ASSERT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "{\"configured\":true,\"oidc\":{\"enabled\":false},\"require_totp\":false,\"tls\":false}\n");

  (void)st().Write([](State& s) {
    // Removing every account makes configured false, and setting requireTOTP shows up as
    // require_totp.
    s.users.clear();
    s.settings.requireTOTP = true;
  });
  // Giving the agent a certificate file is enough for tls to read true.
  reconfigure([&](Options& o) { o.tlsCert = dir().file("agent.crt"); });
  EXPECT_EQ(call("GET", "/api/auth/status").body,
            "{\"configured\":false,\"oidc\":{\"enabled\":false},\"require_totp\":true,\"tls\":true}\n");
}

namespace {

// Runs the AccountTest setup with the fixture serving TLS.
class AccountOverTLS : public AccountTest {
 protected:
  void SetUp() override {
    // tls_ must be set before the base SetUp runs, so that the fixture is set up with TLS on.
    tls_ = true;
    AccountTest::SetUp();
  }
};

}  // namespace

// Over TLS the session cookie gains Secure before SameSite=Strict, and a cookie-plus-CSRF login
// from that reply authenticates /me.
TEST_F(AccountOverTLS, TheSessionCookieIsSecure) {
  auto rep = call("POST", "/api/auth/login", loginBody("alice", kAlicePassword));
  ASSERT_EQ(rep.status, 200) << rep.body;
  ASSERT_EQ(rep.setCookies().size(), 1u);
  EXPECT_TRUE(hasSuffix(rep.setCookies()[0], " GMT; HttpOnly; Secure; SameSite=Strict")) << rep.setCookies()[0];
  auto creds = Creds{qb::testing::cookieValue(rep), rep.value()["csrf"].get<std::string>(), ""};
  EXPECT_EQ(call("GET", "/api/auth/me", "", creds).status, 200);
}
