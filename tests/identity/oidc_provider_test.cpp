// Single sign-on end to end against a real OpenID provider (oidc-provider
// on Node.js, on 127.0.0.1), through a browser-like client with a cookie
// jar that fills in the provider's sign-in and consent pages.
#include <gtest/gtest.h>

#include <iostream>

#include "identity/oidc.hpp"
#include "oidc_support.hpp"
#include "support/password_hasher.hpp"

namespace qb::testing {
namespace {

const json kAccounts = {
    {"alice",
     {{"preferred_username", "alice@corp.example"},
      {"email", "alice@corp.example"},
      {"email_verified", true},
      {"name", "Alice Liddell"},
      {"groups", json::array({" Net-Admins "})}}},
    {"bob-idp",
     {{"preferred_username", "robert"},
      {"email", "Bob@Corp.Example"},
      {"email_verified", true},
      {"groups", json::array({"ops"})}}},
    {"eve",
     {{"preferred_username", "eve"}, {"email", "bob@corp.example"}, {"email_verified", false}, {"groups", "ops"}}},
    {"dave", {{"preferred_username", "dave"}, {"groups", json::array({"staff"})}}},
    {"frank", {{"preferred_username", "frank"}, {"groups", json::array({"ops"})}}},
};

// Each test calls startProvider itself, so idp_ stays null until then; the fixture's configure
// must follow, because it needs the provider's issuer.
class ProviderTest : public SSOFixture {
 protected:
  // Starts the provider with the agent's clients: "agent" signs ID tokens
  // with RS256, "agent-ec" with ES256.
  void startProvider() {
    // Both clients share the agent's callback and post-logout addresses. The constructor throws
    // when Node.js or the oidc-provider package is absent, which is why tests wrap the call in
    // ASSERT_NO_THROW.
    idp_ = std::make_unique<RealProvider>(
        std::vector<RealProvider::Client>{
            {"agent", "agent-secret", callbackURL(), "RS256", "client_secret_basic", base() + "/signed-out"},
            {"agent-ec", "agent-ec-secret", callbackURL(), "ES256", "client_secret_basic", base() + "/signed-out"}},
        kAccounts);
  }

  void TearDown() override {
    // The provider's stderr is printed only for a failed test whose provider did start, and before
    // the base teardown runs.
    if (HasFailure() && idp_) std::cerr << "provider log:\n" << idp_->log() << "\n";
    SSOFixture::TearDown();
  }

  // Sends only the session cookie, with empty CSRF token, because a GET needs none; value() yields
  // the parsed JSON body.
  json me(const std::string& session) { return call("GET", "/api/auth/me", "", {session, "", ""}).value(); }

  std::unique_ptr<RealProvider> idp_;
};

TEST_F(ProviderTest, SignInProvisionsAnAccountWithRS256AndES256) {
  ASSERT_NO_THROW(startProvider());
  struct Case {
    std::string client, secret, account, user, alg;
  } cases[] = {
      {"agent", "agent-secret", "alice", "alice", "RS256"},
      {"agent-ec", "agent-ec-secret", "dave", "dave", "ES256"},
  };
  // Each case reconfigures the agent with its own client, so the second sign-in goes through the
  // ES256 client against fresh caches.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg);
    configure(idp_->issuer(), c.client, c.secret);

    auto status = call("GET", "/api/oidc/status").value();
    EXPECT_EQ(status["ready"], true) << status.dump();
    EXPECT_EQ(status["redirect_uri"], callbackURL());
    EXPECT_FALSE(status.contains("detail"));

    Browser b;
    auto back = signIn(b, c.account, "/interfaces?tab=2");
    // 303 is the callback's redirect back to the requested next path, query included.
    ASSERT_EQ(back.status, 303) << back.body;
    EXPECT_EQ(back.location, base() + "/interfaces?tab=2");
    std::string session = sessionCookieOf(back);
    ASSERT_FALSE(session.empty());
    // The browser no longer holds the sign-in's state.
    EXPECT_EQ(b.cookie(oidc::kStateCookie), "");

    // A provisioned identity gets the viewer role and no password hash, hence sso_only.
    auto who = me(session);
    EXPECT_EQ(who["user"], c.user);
    EXPECT_EQ(who["via"], "oidc");
    EXPECT_EQ(who["role"], "viewer");
    EXPECT_EQ(who["sso_only"], true);
    auto u = user(c.user);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->oidcSubject, c.account);
    EXPECT_TRUE(u->passwordHash.empty());
    auto s = findSession(st(), session);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->provider, "oidc");
    EXPECT_EQ(s->oidcSubject, c.account);
    // The ID token kept in the session shows which algorithm the provider actually signed with.
    EXPECT_EQ(oidc::splitJWS(s->idToken)->header["alg"], c.alg);
  }
  // The audit is read newest first: dave's login, then dave's provisioning, with alice's two
  // entries below them at indices 2 and 3. A login's path is issuer, subject and groups.
  auto entries = audit();
  ASSERT_GE(entries.size(), 4u);
  EXPECT_EQ(entries[0].operation, "login (oidc)");
  EXPECT_EQ(entries[0].path, (std::vector<std::string>{idp_->issuer(), "dave", "staff"}));
  EXPECT_EQ(entries[1].operation, "oidc-provision");
  EXPECT_EQ(entries[1].path, (std::vector<std::string>{idp_->issuer(), "dave"}));
  EXPECT_EQ(entries[3].operation, "oidc-provision");
  EXPECT_EQ(entries[3].actor, "alice");
  auto alice = user("alice");
  EXPECT_EQ(alice->displayName, "Alice Liddell");
  EXPECT_EQ(alice->email, "alice@corp.example");

  // A second sign-in of a known subject creates nothing.
  Browser again;
  // dave's subject is already linked, so no new user appears; the default next "/" is where the
  // callback sends the browser.
  auto back = signIn(again, "dave");
  EXPECT_EQ(back.location, base() + "/");
  // Two users: alice and dave from the loop.
  EXPECT_EQ(userCount(st()), 2u);
}

TEST_F(ProviderTest, AVerifiedEmailLinksAnExistingAccount) {
  ASSERT_NO_THROW(startProvider());
  configure(idp_->issuer());
  // Linking by email is off unless enabled here.
  reconfigure([](Options& o) { o.oidcLinkByEmail = true; });
  // bob is the only user, so the write that follows reaches him as users[0].
  addUser("bob", RoleOperator, "bob's long password");
  (void)st().Write([](State& s) { s.users[0].email = "bob@corp.example"; });

  // An unverified address does not link: that identity is provisioned.
  Browser b1;
  // eve's address matches bob's but is unverified, so a new account "eve" is provisioned and bob
  // stays unlinked.
  EXPECT_EQ(signIn(b1, "eve").status, 303);
  EXPECT_EQ(user("eve")->oidcSubject, "eve");
  EXPECT_EQ(user("bob")->oidcSubject, "");

  Browser b2;
  auto back = signIn(b2, "bob-idp");
  ASSERT_EQ(back.status, 303);
  EXPECT_EQ(me(sessionCookieOf(back))["user"], "bob");
  auto bob = user("bob");
  EXPECT_EQ(bob->oidcSubject, "bob-idp");
  EXPECT_EQ(bob->displayName, "robert");
  EXPECT_FALSE(bob->passwordHash.empty());
  auto link = audit()[1];
  EXPECT_EQ(link.operation, "oidc-link");
  EXPECT_EQ(link.actor, "bob");
  EXPECT_EQ(link.role, "operator");
  // The audit records the address exactly as the provider sent it, capitals included.
  EXPECT_EQ(link.path, (std::vector<std::string>{"bob-idp", "Bob@Corp.Example"}));

  // Linked to another identity now: a second identity with that verified
  // address is refused.
  const auto refusedBefore = metrics().snapshot().oidcAssertions["refused"];
  (void)st().Write([](State& s) { s.users[0].oidcSubject = "someone-else"; });
  // bob now carries another subject, so the verified address no longer links. The refusal both
  // redirects with the error and adds one to the refused counter.
  Browser b3;
  back = signIn(b3, "bob-idp");
  EXPECT_EQ(back.location,
            base() + "/login?sso_error=" + http::queryEscape("that email is already linked to a different identity"));
  EXPECT_EQ(metrics().snapshot().oidcAssertions["refused"], refusedBefore + 1);
}

TEST_F(ProviderTest, GroupsMapToRolesAndNeverDemoteTheOnlyAdmin) {
  ASSERT_NO_THROW(startProvider());
  configure(idp_->issuer());
  // The admin list is comma separated with spaces around names. The default role is deliberately
  // invalid, so an unmapped identity falls back to viewer.
  reconfigure([](Options& o) {
    o.oidcAdminGroups = "net-admins, wheel";
    o.oidcOperatorGroups = "ops";
    o.oidcDefaultRole = "not-a-role";
  });
  struct Case {
    std::string account, user, role;
  } cases[] = {
      {"alice", "alice", "admin"},  // " Net-Admins " matches net-admins
      {"eve", "eve", "operator"},   // "ops" given as one text
      {"dave", "dave", "viewer"},   // in no mapped group; the default role is not valid
  };
  for (const auto& c : cases) {
    Browser b;
    auto back = signIn(b, c.account);
    ASSERT_EQ(back.status, 303) << c.account;
    EXPECT_EQ(me(sessionCookieOf(back))["role"], c.role) << c.account;
  }

  // frank's identity is linked to the only admin, but frank is only in ops.
  (void)st().Write([](State& s) {
    // alice is lowered to viewer so that root, added next, is the only admin.
    for (auto& u : s.users)
      if (u.name == "alice") u.role = RoleViewer;
  });
  // root is linked to frank's subject; users.back() is the user just added.
  addUser("root", RoleAdmin);
  (void)st().Write([](State& s) { s.users.back().oidcSubject = "frank"; });
  Browser b;
  // frank is only in ops, which maps to operator. Because root is the only admin, the mapping is
  // skipped, root stays admin, and one log line says so.
  auto back = signIn(b, "frank");
  EXPECT_EQ(me(sessionCookieOf(back))["role"], "admin");
  EXPECT_EQ(user("root")->role, RoleAdmin);
  EXPECT_EQ(logs_.withMessage("single sign-on group mapping would have demoted the only admin; not doing that").size(),
            1u);

  // With a second administrator the mapping applies, ends root's sessions
  // and is audited.
  addUser("second", RoleAdmin);
  // frank's first session, kept to show that a demotion ends it.
  std::string before = sessionCookieOf(back);
  Browser b2;
  back = signIn(b2, "frank");
  EXPECT_EQ(me(sessionCookieOf(back))["role"], "operator");
  // After the demotion the earlier session is rejected with 401.
  EXPECT_EQ(call("GET", "/api/auth/me", "", {before, "", ""}).status, 401);
  auto roleChange = audit()[1];
  EXPECT_EQ(roleChange.operation, "oidc-role");
  // A role change is audited as user, old role, new role.
  EXPECT_EQ(roleChange.path, (std::vector<std::string>{"root", "admin", "operator"}));
}

TEST_F(ProviderTest, LogoutUnlinkAndTheAdministratorsView) {
  ASSERT_NO_THROW(startProvider());
  configure(idp_->issuer());
  // Captures by reference because base() is a fixture member used inside the callback.
  reconfigure([&](Options& o) {
    o.oidcPostLogoutRedirect = base() + "/signed-out";
    o.oidcAdminGroups = "net-admins";
  });
  Browser b;
  auto back = signIn(b, "alice");
  const std::string session = sessionCookieOf(back);
  auto who = me(session);
  ASSERT_EQ(who["role"], "admin");
  // Every POST below sends this CSRF token with the session.
  const std::string csrf = who["csrf"];

  // The administrators' view: never the client secret.
  auto view = call("GET", "/api/admin/oidc", "", {session, "", ""});
  EXPECT_EQ(view.status, 200);
  // The raw body is searched, so the secret is absent from every field, not just the expected
  // ones.
  EXPECT_EQ(view.body.find("agent-secret"), std::string::npos);
  auto v = view.value();
  EXPECT_EQ(v["ready"], true);
  EXPECT_EQ(v["end_session_endpoint"], idp_->issuer() + "/session/end");
  EXPECT_EQ(v["admin_groups"], json::array({"net-admins"}));
  // No operator groups are configured, so the view shows null rather than an empty list.
  EXPECT_EQ(v["operator_groups"], nullptr);
  EXPECT_EQ(v["linked"], json::array({{{"user", "alice"}, {"subject", "alice"}, {"role", "admin"}}}));
  EXPECT_EQ(v["scopes"], json::array({"openid", "profile", "email", "groups"}));
  EXPECT_FALSE(v.contains("detail"));

  // Unlinking needs a password of one's own.
  auto unlink = call("POST", "/api/auth/oidc/unlink", "", {session, csrf, ""});
  // alice was provisioned without a password, so unlinking would leave her no way in and is
  // refused with 409.
  EXPECT_EQ(unlink.status, 409);
  EXPECT_EQ(unlink.error(), "this account has no password of its own — set one before unlinking single sign-on");
  (void)st().Write([](State& s) { s.users[0].SetPassword(qbtest::cheapHasher(), "a password of her own"); });
  // Once she has a password, unlinking succeeds and clears her subject.
  EXPECT_EQ(call("POST", "/api/auth/oidc/unlink", "", {session, csrf, ""}).status, 200);
  EXPECT_EQ(user("alice")->oidcSubject, "");
  EXPECT_EQ(audit()[0].operation, "oidc-unlink");
  unlink = call("POST", "/api/auth/oidc/unlink", "", {session, csrf, ""});
  // A second unlink finds nothing linked and answers 404.
  EXPECT_EQ(unlink.status, 404);
  EXPECT_EQ(unlink.error(), "this account is not linked to an identity provider");

  // Logout hands the browser the provider's end-session address.
  const std::string idToken = findSession(st(), session)->idToken;
  auto out = call("POST", "/api/auth/logout", "", {session, csrf, ""}).value();
  ASSERT_TRUE(out.contains("logout_url")) << out.dump();
  const std::string url = out["logout_url"];
  // client_id and the token hint must lead the query.
  EXPECT_TRUE(hasPrefix(url, idp_->issuer() + "/session/end?client_id=agent&id_token_hint=ey")) << url;
  EXPECT_EQ(queryOf(url, "post_logout_redirect_uri"), base() + "/signed-out");
  EXPECT_EQ(queryOf(url, "id_token_hint"), idToken);
  // The provider takes it: it asks the person to confirm the sign-out.
  auto page = b.get(url);
  EXPECT_EQ(page.status, 200) << page.body.substr(0, 300);
  EXPECT_NE(page.body.find("logout"), std::string::npos);
}

TEST_F(ProviderTest, ThePersonCancellingAtTheProviderIsARefusal) {
  ASSERT_NO_THROW(startProvider());
  configure(idp_->issuer());
  Browser b;
  // An empty account makes signInAtProvider take the login form's abort path, so the provider
  // returns access_denied to the callback.
  auto back = signIn(b, "");
  EXPECT_EQ(back.status, 303);
  EXPECT_EQ(back.location, base() + "/login?sso_error=" +
                               http::queryEscape("the identity provider refused the sign-in (access_denied)"));
  // A refused sign-in provisions nothing.
  EXPECT_EQ(userCount(st()), 0u);
}

TEST_F(ProviderTest, AWrongClientSecretFailsTheCodeExchange) {
  ASSERT_NO_THROW(startProvider());
  // The provider rejects this secret at the token endpoint, so the code exchange fails after the
  // person has already signed in.
  configure(idp_->issuer(), "agent", "not-the-secret");
  Browser b;
  auto back = signIn(b, "alice");
  EXPECT_EQ(back.location,
            base() + "/login?sso_error=" + http::queryEscape("the authorization code could not be exchanged"));
  EXPECT_EQ(userCount(st()), 0u);
}

// Someone who learnt the state of a sign-in under way, but is not the browser
// that began it, can neither use that sign-in nor cancel it: the browser
// that began it still completes it afterwards.
TEST_F(ProviderTest, ACallbackFromAnotherBrowserLeavesTheSignInToItsOwner) {
  ASSERT_NO_THROW(startProvider());
  configure(idp_->issuer());
  const std::string gone = base() + "/login?sso_error=" +
                           http::queryEscape("that sign-in attempt expired or had already been used");

  Browser owner;
  auto start = owner.get(base() + "/api/oidc/login?next=/after");
  ASSERT_EQ(start.status, 302) << start.body;
  // The owner stops just before the callback: back is the callback URL carrying the provider's
  // code and state.
  const std::string back = owner.signInAtProvider(start.location, "alice", callbackURL());
  ASSERT_FALSE(back.empty());
  const std::string state = queryOf(back, "state");
  // Keeps the leading '?' so it can be appended to the callback URL.
  const std::string ownerQuery = back.substr(back.find('?'));

  Browser stranger;  // no state cookie at all
  Browser rival;     // the state cookie of a sign-in of its own
  ASSERT_EQ(rival.get(base() + "/api/oidc/login").status, 302);
  const std::string rivalCookie = rival.cookie(oidc::kStateCookie);
  ASSERT_FALSE(rivalCookie.empty());
  // One pending sign-in for the owner and one for the rival.
  ASSERT_EQ(signOn().pendingIntents(), 2u);

  struct Case {
    std::string name;
    Browser* browser;
    std::string query;
  } cases[] = {
      {"a cancel without the cookie", &stranger, "?state=" + state + "&error=access_denied"},
      {"a code of its own without the cookie", &stranger, "?state=" + state + "&code=forged"},
      {"the owner's code without the cookie", &stranger, ownerQuery},
      {"a cancel with another sign-in's cookie", &rival, "?state=" + state + "&error=access_denied"},
      {"the owner's code with another sign-in's cookie", &rival, ownerQuery},
  };
  // Every case must answer like a used-up state, set no session, and consume neither pending
  // sign-in.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.browser->get(callbackURL() + c.query);
    EXPECT_EQ(p.status, 303);
    EXPECT_EQ(p.location, gone);
    EXPECT_EQ(sessionCookieOf(p), "");
    EXPECT_EQ(signOn().pendingIntents(), 2u) << "both sign-ins are still pending";
  }
  EXPECT_EQ(rival.cookie(oidc::kStateCookie), rivalCookie) << "the rival's own sign-in keeps its cookie";
  EXPECT_EQ(userCount(st()), 0u);

  // The owner completes the sign-in, once.
  auto done = owner.get(back);
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.location, base() + "/after");
  const std::string session = sessionCookieOf(done);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(me(session)["user"], "alice");
  EXPECT_EQ(owner.cookie(oidc::kStateCookie), "");
  // Only the rival's sign-in is still pending.
  EXPECT_EQ(signOn().pendingIntents(), 1u);
  // The state was consumed by the first completion, so replaying it fails.
  EXPECT_EQ(owner.get(back).location, gone) << "a state is usable once";
}

}  // namespace
}  // namespace qb::testing
