// The single sign-on flow's parts: the start-up check of the options, the
// "next" and callback addresses, claims and groups, the pending sign-ins,
// the relying-party cache, the public routes, and how an identity becomes
// an account.
#include <gtest/gtest.h>

#include <atomic>

#include "core/agent_process.hpp"
#include "agent/flags.hpp"
#include "identity/oidc.hpp"
#include "identity/oidc_accounts.hpp"
#include "oidc_support.hpp"

namespace qb::testing {
namespace {

TEST(OIDCFlags, ChecksInOrderAndEndsTheStartWithStatus2) {
  struct Case {
    std::string name;
    std::function<void(Options&)> set;
    std::string error;  // empty: accepted
  } cases[] = {
      {"nothing set", [](Options&) {}, ""},
      {"issuer without client",
       [](Options& o) {
         o.oidcIssuer = "https://idp.example";
         // The secret is cleared here as well, yet the expected message names the client id, so
         // the missing-client check runs before the missing-secret check.
         o.oidcClientSecret = "";
       },
       "--oidc-issuer needs --oidc-client-id"},
      {"no secret", [](Options& o) { o.oidcClientSecret = ""; },
       "single sign-on needs --oidc-client-secret-file (or --oidc-client-secret)"},
      {"not a URL", [](Options& o) { o.oidcIssuer = "idp.example/path"; },
       "--oidc-issuer must be an absolute http(s) URL"},
      {"no host", [](Options& o) { o.oidcIssuer = "https:///x"; }, "--oidc-issuer must be an absolute http(s) URL"},
      {"other scheme", [](Options& o) { o.oidcIssuer = "ftp://idp.example"; },
       "--oidc-issuer must be an absolute http(s) URL"},
      {"bad port", [](Options& o) { o.oidcIssuer = "https://idp.example:x/"; },
       "--oidc-issuer must be an absolute http(s) URL"},
      {"plain http elsewhere", [](Options& o) { o.oidcIssuer = "http://idp.example/app/"; },
       "--oidc-issuer must use https unless it names a loopback address"},
      {"plain http on loopback", [](Options& o) { o.oidcIssuer = "http://127.0.0.1:9000"; }, ""},
      {"plain http on ::1", [](Options& o) { o.oidcIssuer = "http://[::1]:9000/"; }, ""},
      {"upper-case scheme", [](Options& o) { o.oidcIssuer = "HTTPS://idp.example/application/o/quillbrace/"; }, ""},
      {"redirect not ending in the callback",
       [](Options& o) { o.oidcRedirectURL = "https://agent.example/api/oidc/callback/"; },
       "--oidc-redirect-url must be a full URL ending in /api/oidc/callback"},
      {"redirect without host", [](Options& o) { o.oidcRedirectURL = "/api/oidc/callback"; },
       "--oidc-redirect-url must be a full URL ending in /api/oidc/callback"},
      {"redirect with any scheme", [](Options& o) { o.oidcRedirectURL = "custom://agent.example/api/oidc/callback"; },
       ""},
      {"default role", [](Options& o) { o.oidcDefaultRole = "Admin"; },
       "--oidc-default-role must be viewer, operator or admin"},
      {"provisioning named after sub", [](Options& o) { o.oidcUsernameClaim = "sub"; },
       "--oidc-provision with --oidc-username-claim=sub would name accounts after UUIDs; use a readable claim, or "
       "--oidc-provision=false"},
      {"sub without provisioning",
       [](Options& o) {
         o.oidcUsernameClaim = "sub";
         // With provisioning off, the subject claim is accepted as the username claim, because no
         // account is created and named from it.
         o.oidcProvision = false;
       },
       ""},
      {"client without issuer",
       [](Options& o) {
         o.oidcIssuer = "";
         // The client id stays set while the issuer and secret are empty, and the expected message
         // is about the issuer, so the client-without-issuer check comes before the secret check.
         o.oidcClientSecret = "";
       },
       "--oidc-client-id needs --oidc-issuer"},
  };
  for (const auto& c : cases) {
    Options o;
    // "nothing set" keeps the default options, which proves that leaving single sign-on
    // unconfigured passes validation. Every other case starts from a valid issuer, client id and
    // secret, and then applies one change.
    if (c.name != "nothing set") {
      o.oidcIssuer = "https://idp.example/application/o/quillbrace/";
      o.oidcClientID = "agent";
      o.oidcClientSecret = "s";
      // The client id is blanked before the case's own change runs, because that change only
      // touches the issuer and the secret.
      if (c.name == "issuer without client") o.oidcClientID = "";
    }
    c.set(o);
    Status err = validateOIDCFlags(o);
    EXPECT_EQ(err.ok() ? "" : err.error(), c.error) << c.name;
    // Accepted cases stop here. Only rejected ones are replayed through a real agent process.
    if (c.error.empty()) continue;

    // The same options given to the program end it with status 2.
    std::vector<std::string> args = {"--demo", "--data-dir", "/nonexistent/qb-oidc"};
    auto add = [&](const char* flag, const std::string& v) {
      // Empty values are left off the command line, so an option cleared by a case is absent from
      // the arguments, just as validateOIDCFlags saw it as empty.
      if (!v.empty()) args.insert(args.end(), {flag, v});
    };
    add("--oidc-issuer", o.oidcIssuer);
    add("--oidc-client-id", o.oidcClientID);
    add("--oidc-client-secret", o.oidcClientSecret);
    add("--oidc-redirect-url", o.oidcRedirectURL);
    add("--oidc-default-role", o.oidcDefaultRole);
    add("--oidc-username-claim", o.oidcUsernameClaim);
    // Provisioning is passed explicitly only when it is off, so the agent's own default covers the
    // true case.
    if (!o.oidcProvision) args.push_back("--oidc-provision=false");
    auto run = qbtest::runAgent(args);
    EXPECT_EQ(run.status, 2) << c.name << "\n" << run.err;
    // The log line must quote the exact message returned by validateOIDCFlags, so the process exit
    // and the unit check cannot drift apart.
    EXPECT_NE(run.err.find("msg=\"single sign-on is misconfigured\" err=\"" + err.error() + "\""), std::string::npos)
        << c.name << "\n"
        << run.err;
  }
}

// sanitizeNext keeps only a relative path that begins with a single slash. Empty input and bare
// words give "/". So do protocol-relative forms, backslashes, percent-encoded slash, backslash or
// tab, raw tab or CR LF, a malformed escape like %zz, absolute URLs and other schemes.
TEST(OIDCFlow, SanitizeNextKeepsOnlyPathsOfThisSite) {
  struct Case {
    std::string next, want;
  } cases[] = {
      {"/interfaces?tab=2#x", "/interfaces?tab=2#x"},
      {"/a%20b", "/a%20b"},
      {"", "/"},
      {"interfaces", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"/ok\\..\\x", "/"},
      {"/%09/evil.example", "/"},
      {"/\t/evil.example", "/"},
      {"/%2F/evil.example", "/"},
      {"/%5Cevil.example", "/"},
      {"/a\r\nSet-Cookie: x=1", "/"},
      {"/%zz", "/"},
      {"https://evil.example/", "/"},
      {"javascript:alert(1)", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(oidc::sanitizeNext(c.next), c.want) << c.next;
}

// The cases show spaces, digits, angle brackets and a non-ASCII letter each turning into '_',
// while '_' and '-' survive. For example, "bad code 42" becomes "bad_code___". A 70-character
// input is cut to 64.
TEST(OIDCFlow, ProviderErrorsAreShownSanitised) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"access_denied", "access_denied"},
      {"login-required", "login-required"},
      {"bad code 42", "bad_code___"},
      {"ünknown", "_nknown"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {"<script>", "_script_"},
  };
  for (const auto& c : cases) EXPECT_EQ(oidc::sanitiseIdpError(c.in), c.want) << c.in;
}

// Without a fixed redirect URL, the scheme is https only when a TLS certificate is set, and the
// host comes from the request. Forwarded headers count only with trustProxy, and then the first
// comma-separated entry is used after trimming, so " https , http" gives https. The port is
// dropped because the host comes from the header. Empty headers fall back to the request. A fixed
// redirect URL wins over everything.
TEST(OIDCFlow, CallbackAddressFollowsTheOptionsAndTrustedProxies) {
  struct Case {
    std::string name, redirect, cert;
    bool trustProxy;
    std::string proto, host, want;
  } cases[] = {
      {"plain", "", "", false, "", "", "http://agent.lan:8090/api/oidc/callback"},
      {"agent serves TLS", "", "/x.crt", false, "", "", "https://agent.lan:8090/api/oidc/callback"},
      {"headers of an untrusted proxy", "", "", false, "https", "evil.example",
       "http://agent.lan:8090/api/oidc/callback"},
      {"trusted proxy lists", "", "", true, " https , http", "router.example, inner",
       "https://router.example/api/oidc/callback"},
      {"trusted proxy, empty headers", "", "/x.crt", true, "", "", "https://agent.lan:8090/api/oidc/callback"},
      {"fixed", "https://fixed.example/api/oidc/callback", "", true, "http", "other",
       "https://fixed.example/api/oidc/callback"},
  };
  for (const auto& c : cases) {
    Options o;
    o.oidcRedirectURL = c.redirect;
    o.tlsCert = c.cert;
    o.trustProxy = c.trustProxy;
    auto r = makeRequest("GET", "/api/oidc/login");
    r.host = "agent.lan:8090";
    if (!c.proto.empty()) r.headers.set("X-Forwarded-Proto", c.proto);
    if (!c.host.empty()) r.headers.set("X-Forwarded-Host", c.host);
    EXPECT_EQ(oidc::oidcRedirectURI(o, r), c.want) << c.name;
  }
  // "openid" is put first when it is missing. When it is already listed, the given order is kept
  // and it is not duplicated.
  EXPECT_EQ(oidc::requestedScopes("profile email"), (std::vector<std::string>{"openid", "profile", "email"}));
  EXPECT_EQ(oidc::requestedScopes("email openid"), (std::vector<std::string>{"email", "openid"}));
}

// An empty claim name falls back to "groups". A single string becomes a one-element list. An empty
// list is a real empty set, which differs from nullopt. An empty string, a number, a list holding
// a non-string, or a missing claim all give nullopt.
TEST(OIDCFlow, GroupsComeFromTheConfiguredClaim) {
  struct Case {
    std::string name, claim;
    json payload;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"a list", "groups", {{"groups", {"a", "b"}}}, std::vector<std::string>{"a", "b"}},
      {"an empty list", "", {{"groups", json::array()}}, std::vector<std::string>{}},
      {"one text", "groups", {{"groups", "ops"}}, std::vector<std::string>{"ops"}},
      {"an empty text", "groups", {{"groups", ""}}, std::nullopt},
      {"a number", "groups", {{"groups", 3}}, std::nullopt},
      {"a list with a number", "groups", {{"groups", {"a", 1}}}, std::nullopt},
      {"absent", "groups", {{"sub", "x"}}, std::nullopt},
      {"custom claim", "roles", {{"groups", {"a"}}, {"roles", {"r"}}}, std::vector<std::string>{"r"}},
      {"custom claim missing", "roles", {{"groups", {"a"}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto claims = oidc::readClaims(c.payload);
    ASSERT_TRUE(claims) << c.name;
    claims->raw = c.payload.dump();
    EXPECT_EQ(oidc::groupsOf(*claims, c.claim), c.want) << c.name;
  }
  // Typed claims of the wrong type make the claims unreadable; null is absent.
  EXPECT_FALSE(oidc::readClaims({{"sub", 5}}));
  // email_verified must be a JSON boolean. The string "true" makes the whole claim set unreadable
  // rather than counting as verified.
  EXPECT_FALSE(oidc::readClaims({{"email_verified", "true"}}));
  auto absent = oidc::readClaims({{"sub", "x"}, {"email_verified", nullptr}});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->emailVerified.has_value());

  // The middle dot-separated part is decoded, and standard base64 is accepted as well as
  // base64url. A token with only two parts yields nullopt.
  const std::string token = "h." + oidc::base64URLEncode("{\"a\":1}") + ".s";
  EXPECT_EQ(oidc::idTokenPayload(token), "{\"a\":1}");
  EXPECT_EQ(oidc::idTokenPayload("h." + oidc::base64Encode("{\"a\":1}") + ".s"), "{\"a\":1}");
  EXPECT_EQ(oidc::idTokenPayload("h.e30"), std::nullopt);
}

TEST(OIDCFlow, IntentsAreSingleUseExpireAndAreBounded) {
  // The offset is shared with the clock lambda, so the assignments below move the time that
  // SingleSignOn sees.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  oidc::SingleSignOn sso(std::make_shared<const Options>(),
                         [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset->load()); });
  auto [state, intent] = sso.beginFlow("/x");
  EXPECT_EQ(state.size(), 32u);
  EXPECT_EQ(intent.nonce.size(), 32u);
  // 43 characters is the shortest PKCE verifier allowed.
  EXPECT_EQ(intent.verifier.size(), 43u);
  EXPECT_EQ(intent.next, "/x");
  auto taken = sso.takeIntent(state);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->nonce, intent.nonce);
  // takeIntent removes the intent, so a replayed state is refused.
  EXPECT_FALSE(sso.takeIntent(state));

  auto old = sso.beginFlow("/old").first;
  *offset = 601;
  EXPECT_FALSE(sso.takeIntent(old));

  // 512 pending: a new one pushes out the one that expires first.
  std::vector<std::string> states;
  for (int i = 0; i < 512; ++i) {
    *offset = 700 + i;
    states.push_back(sso.beginFlow("/").first);
  }
  EXPECT_EQ(sso.pendingIntents(), 512u);
  states.push_back(sso.beginFlow("/").first);
  EXPECT_EQ(sso.pendingIntents(), 512u);
  EXPECT_FALSE(sso.takeIntent(states[0]));
  EXPECT_TRUE(sso.takeIntent(states[1]));
  // Expired ones are pruned at the next sign-in.
  *offset += 1000;
  sso.beginFlow("/");
  EXPECT_EQ(sso.pendingIntents(), 1u);
}

class RelyingPartyTest : public SSOFixture {
 protected:
  void SetUp() override {
    signOnClock_ = [this] { return std::chrono::system_clock::now() + std::chrono::seconds(offset_.load()); };
    SSOFixture::SetUp();
    configure(idp_.issuer());
  }
  ScriptedProvider idp_;
  // Seconds added to real time. The tests assign it to step past the discovery hold and cache
  // lifetimes.
  std::atomic<int64_t> offset_{0};
};

// A failing discovery is fetched once and then held. Status, login and auth status all report not
// ready, but only the admin view carries the error detail.
TEST_F(RelyingPartyTest, DiscoveryFailuresAreHeldFor30SecondsAndShownToAdministratorsOnly) {
  idp_.setDiscovery({}, 500);
  auto status = call("GET", "/api/oidc/status").value();
  EXPECT_EQ(status, (json{{"enabled", true},
                          {"label", "Authentik"},
                          {"issuer", idp_.issuer()},
                          {"login", "/api/oidc/login"},
                          {"ready", false}}));
  auto login = call("GET", "/api/oidc/login");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.headers.get("Location"), "/login?sso_error=the+identity+provider+is+not+responding");
  EXPECT_EQ(call("GET", "/api/auth/status").value()["oidc"]["ready"], false);
  // Three calls above caused one fetch, so the failure is reused during the hold rather than
  // retried per request.
  EXPECT_EQ(idp_.discoveryCount(), 1);

  addUser("root", RoleAdmin, "root's long password");
  auto s = newSession(st(), *user("root"), makeRequest("GET", "/"), "password").value();
  auto view = call("GET", "/api/admin/oidc", "", {s.id, "", ""}).value();
  EXPECT_EQ(view["ready"], false);
  EXPECT_TRUE(hasPrefix(view["detail"].get<std::string>(), "OIDC discovery for " + idp_.issuer() + " failed: 500"))
      << view.dump();
  EXPECT_FALSE(view.contains("end_session_endpoint"));

  // A wrong issuer in the document fails too, once the hold is over.
  offset_ = 31;
  idp_.setDiscovery({{"issuer", "http://127.0.0.1:1"}});
  EXPECT_EQ(call("GET", "/api/oidc/status").value()["ready"], false);
  EXPECT_EQ(idp_.discoveryCount(), 2);

  // Another 31 seconds clears the second hold, and the third fetch succeeds.
  offset_ = 62;
  idp_.setDiscovery({});
  status = call("GET", "/api/oidc/status").value();
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["redirect_uri"], base() + "/api/oidc/callback");
  // Cached for six hours; a failed rebuild then keeps the old one in
  // service, and only the call that tried sees the failure.
  offset_ = 62 + 6 * 3600;
  idp_.setDiscovery({}, 503);
  EXPECT_EQ(call("GET", "/api/oidc/status").value()["ready"], false);
  EXPECT_EQ(call("GET", "/api/oidc/status").value()["ready"], true);
  // The fourth fetch is the failed rebuild at six hours. The following call does not fetch again,
  // and the previously built configuration answers with ready true.
  EXPECT_EQ(idp_.discoveryCount(), 4);
}

TEST_F(RelyingPartyTest, LoginSendsTheBrowserToTheProviderWithPKCE) {
  reconfigure([](Options& o) { o.oidcScopes = "profile email"; });
  Browser b;
  // The unsafe next value is passed to exercise sanitising on a real login; only the outgoing
  // redirect is checked.
  auto p = b.get(base() + "/api/oidc/login?next=//evil.example");
  ASSERT_EQ(p.status, 302) << p.body;
  EXPECT_TRUE(hasPrefix(p.location, idp_.issuer() + "/auth?response_type=code&client_id=agent&redirect_uri="))
      << p.location;
  EXPECT_EQ(queryOf(p.location, "redirect_uri"), base() + "/api/oidc/callback");
  EXPECT_EQ(queryOf(p.location, "scope"), "openid profile email");
  EXPECT_EQ(queryOf(p.location, "code_challenge_method"), "S256");
  // A base64url SHA-256 digest without padding is 43 characters.
  EXPECT_EQ(queryOf(p.location, "code_challenge").size(), 43u);
  EXPECT_EQ(queryOf(p.location, "state").size(), 32u);
  EXPECT_EQ(queryOf(p.location, "nonce").size(), 32u);
  // The state cookie: a digest of the state, for the callback path only.
  ASSERT_EQ(p.setCookies.size(), 1u);
  // The cookie holds a digest of the state rather than the state itself. It is sent only under
  // /api/oidc/ and lives 600 seconds, like a pending intent.
  EXPECT_EQ(p.setCookies[0], std::string(oidc::kStateCookie) + "=" +
                                 oidc::base64URLEncode(oidc::sha256(queryOf(p.location, "state"))) +
                                 "; Path=/api/oidc/; Max-Age=600; HttpOnly; SameSite=Lax");

  // Logins count against the login limiter of the client's address.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(call("GET", "/api/oidc/login").status, 302);
  auto limited = call("GET", "/api/oidc/login");
  EXPECT_EQ(limited.headers.get("Location"), "/login?sso_error=too+many+login+attempts%3B+try+again+shortly");
}

// With no issuer or client id, status reports only enabled false, login and callback answer 503,
// and the admin view omits readiness and detail. Discovery is never requested.
TEST_F(RelyingPartyTest, WithoutOptionsTheRoutesAreInert) {
  reconfigure([](Options& o) {
    o.oidcIssuer = "";
    o.oidcClientID = "";
  });
  EXPECT_EQ(call("GET", "/api/oidc/status").value(), (json{{"enabled", false}}));
  for (const char* path : {"/api/oidc/login", "/api/oidc/callback?state=x&code=y"}) {
    auto rep = call("GET", path);
    EXPECT_EQ(rep.status, 503) << path;
    EXPECT_EQ(rep.error(), "single sign-on is not configured on this agent");
  }
  addUser("root", RoleAdmin, "root's long password");
  auto s = newSession(st(), *user("root"), makeRequest("GET", "/"), "password").value();
  auto view = call("GET", "/api/admin/oidc", "", {s.id, "", ""}).value();
  EXPECT_EQ(view["enabled"], false);
  for (const char* k : {"ready", "detail", "end_session_endpoint"}) EXPECT_FALSE(view.contains(k)) << k;
  EXPECT_EQ(view["linked"], json::array());
  EXPECT_EQ(idp_.discoveryCount(), 0);
}

// ---------------------------------------------------------------------------
// Accounts

oidc::Claims claimsOf(std::string sub, std::string preferred, std::string email = "", std::string name = "") {
  // Only subject, preferred username, email and name are filled; every other claim keeps its
  // default.
  oidc::Claims c;
  c.subject = std::move(sub);
  c.preferredUsername = std::move(preferred);
  c.email = std::move(email);
  c.name = std::move(name);
  return c;
}

// Candidates come in order: the configured claim, then the preferred username or the email local
// part, then the subject. Values are trimmed and cut at '@', and a leading '@' is dropped, so
// "@handle" gives "handle". Spaces are removed and the length is capped at 48. Values with no
// usable characters, like "ÄÖÜ !", are skipped, leaving the subject as the last resort.
TEST(OIDCAccounts, ProvisionedNamesComeFromTheConfiguredClaim) {
  struct Case {
    std::string claim;
    oidc::Claims c;
    std::vector<std::string> want;
  } cases[] = {
      {"preferred_username", claimsOf("s1", "  jo.doe@corp  ", "x@y", ""), {"jo.doe", "x", "s1"}},
      {"preferred_username", claimsOf("s1", "@handle", "", ""), {"handle", "s1"}},
      {"preferred_username", claimsOf("s1", std::string(60, 'a'), "", ""), {std::string(48, 'a'), "s1"}},
      {"preferred_username", claimsOf("s-2", "ÄÖÜ !", "ü@x", ""), {"s-2"}},
      {"email", claimsOf("s", "pu", "Mail.Box@x", "N"), {"Mail.Box", "pu", "s"}},
      {"name", claimsOf("s", "pu", "", "Jo Doe"), {"JoDoe", "pu", "s"}},
  };
  for (const auto& c : cases) EXPECT_EQ(oidc::usernameCandidates(c.c, c.claim), c.want) << c.c.preferredUsername;
  // Entries are trimmed and empty ones dropped. An all-blank list is nullopt, not an empty vector.
  EXPECT_EQ(oidc::csvList(" a, ,b ,"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(oidc::csvList("  "), std::nullopt);
}

// With no admin or operator groups configured, the mapping is off and yields nullopt. Matching
// ignores case and surrounding spaces, admin beats operator, and no match gives the default role.
// An unknown default such as "bogus" falls back to viewer.
TEST(OIDCAccounts, GroupsMapToTheHighestRole) {
  struct Case {
    std::string admins, operators, def;
    std::optional<std::vector<std::string>> groups;
    std::optional<Role> want;
  } cases[] = {
      {"", "", "viewer", std::vector<std::string>{"admins"}, std::nullopt},
      {"Admins", "ops", "viewer", std::vector<std::string>{" ADMINS "}, RoleAdmin},
      {"Admins", "ops", "viewer", std::vector<std::string>{"ops", "admins"}, RoleAdmin},
      {"Admins", "ops", "viewer", std::vector<std::string>{"Ops"}, RoleOperator},
      {"Admins", "ops", "operator", std::vector<std::string>{"x"}, RoleOperator},
      {"Admins", "", "bogus", std::nullopt, RoleViewer},
  };
  for (const auto& c : cases) {
    Options o;
    o.oidcAdminGroups = c.admins;
    o.oidcOperatorGroups = c.operators;
    o.oidcDefaultRole = c.def;
    EXPECT_EQ(oidc::roleFromGroups(o, c.groups), c.want) << c.admins << "/" << c.def;
  }
}

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    options_.oidcIssuer = "https://idp.example";
    options_.oidcClientID = "agent";
    store_ = OpenStore(dir_.path());
  }
  // Each call reads options_ as it stands, so tests can change options between resolves.
  Result<User> resolve(oidc::Claims c) { return oidc::resolveUser(options_, *store_, makeRequest("GET", "/"), c); }

  Options options_;
  LogCapture logs_;
  qbtest::ScratchDir dir_;
  std::shared_ptr<Store> store_;
};

// The existing "Alice" blocks "alice", so name clashes ignore case. "admin-token" is reserved, so
// the email local part "ops" is used. ".." and "." leave no candidate. With provisioning off, only
// an already linked subject signs in, and it keeps its stored name even with an empty preferred
// username. Two users in the store show that no refused attempt created an account.
TEST_F(ResolveTest, ProvisioningRefusesTakenAndReservedNames) {
  User alice;
  alice.name = "Alice";
  alice.role = RoleOperator;
  (void)store_->Write([&](State& s) { s.users.push_back(alice); });

  auto r = resolve(claimsOf("s1", "alice", "", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "a local account named \"alice\" already exists and is not linked to this provider — link it from "
            "Administration → Users");

  // A reserved name gives way to the next candidate.
  r = resolve(claimsOf("s2", "admin-token", "ops@x", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "ops");
  r = resolve(claimsOf("..", ".", "", ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the identity provider sent no usable username");

  options_.oidcProvision = false;
  r = resolve(claimsOf("s3", "carol", "", ""));
  EXPECT_EQ(r.error(), "this identity is not linked to a Quillbrace account");
  // The known subject still signs in, unchanged.
  r = resolve(claimsOf("s2", "", "", ""));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "ops");
  EXPECT_EQ(store_->Read([](const State& s) { return s.users.size(); }), 2u);
}

TEST_F(ResolveTest, LogoutAddressOnlyForSingleSignOnSessionsWithAToken) {
  ScriptedProvider idp;
  options_.oidcIssuer = idp.issuer();
  options_.oidcClientSecret = "s";
  idp.setDiscovery({{"end_session_endpoint", idp.issuer() + "/logout?tenant=1"}});
  oidc::SingleSignOn sso(std::make_shared<const Options>(options_));
  Session s;
  s.provider = "oidc";
  s.idToken = "tok.en";
  // id_token_hint is appended to the query string the provider already gave.
  EXPECT_EQ(oidc::logoutURL(sso, s), idp.issuer() + "/logout?tenant=1&id_token_hint=tok.en");
  options_.oidcPostLogoutRedirect = "https://agent.example/bye";
  oidc::SingleSignOn withRedirect(std::make_shared<const Options>(options_));
  // A post-logout redirect adds client_id before the hint and appends the percent-encoded redirect
  // address.
  EXPECT_EQ(oidc::logoutURL(withRedirect, s), idp.issuer() +
                                                  "/logout?tenant=1&client_id=agent&id_token_hint=tok.en"
                                                  "&post_logout_redirect_uri=https%3A%2F%2Fagent.example%2Fbye");
  Session password = s;
  password.provider = "password";
  // Password sessions, sessions without an ID token, and providers whose discovery lacks
  // end_session_endpoint all give an empty logout address.
  EXPECT_EQ(oidc::logoutURL(sso, password), "");
  Session noToken = s;
  noToken.idToken = "";
  EXPECT_EQ(oidc::logoutURL(sso, noToken), "");
  idp.setDiscovery({{"end_session_endpoint", nullptr}});
  oidc::SingleSignOn fresh(std::make_shared<const Options>(options_));
  EXPECT_EQ(oidc::logoutURL(fresh, s), "");
}

}  // namespace
}  // namespace qb::testing
