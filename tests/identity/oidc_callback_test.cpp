// The callback's refusals, each with its text for the person, against a
// scripted provider that answers what a real one would not: bad
// signatures, "none", HS256, a wrong audience, a token without nonce.
#include <gtest/gtest.h>

#include <atomic>

#include "identity/oidc.hpp"
#include "oidc_support.hpp"

namespace qb::testing {
namespace {

// The fixture runs a scripted provider whose key set holds an RSA key "r1" and an EC key "e1".
// begin starts a sign-in through the agent and reads the state, nonce and PKCE challenge from its
// redirect. answerWithToken sets what the token endpoint returns, and the tests then call the
// callback with that state.
class CallbackTest : public SSOFixture {
 public:
  using SSOFixture::reconfigure;  // for the cases' set-up

  void SetUp() override {
    SSOFixture::SetUp();
    configure(idp_.issuer());
    idp_.setKeys({{"keys", json::array({publicJWK(rsa_.get(), "r1"), publicJWK(ec_.get(), "e1")})}});
  }

  // The claims of a good token for the pending sign-in.
  json goodClaims(const std::string& nonce) const {
    // A token built from these claims passes every check: issuer of the scripted provider,
    // audience "agent", expiry 300 seconds after issue, and the pending nonce.
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return {{"iss", idp_.issuer()},
            {"aud", "agent"},
            {"sub", "u-1"},
            {"nonce", nonce},
            {"exp", now + 300},
            {"iat", now},
            {"preferred_username", "pat"},
            {"email", "pat@example.org"}};
  }

  struct Begun {
    std::string state, nonce, challenge;
  };
  // Begins a sign-in.
  Begun begin(Browser& b) {
    // next=/after is where a successful callback redirects. The redirect's query carries state,
    // nonce and code_challenge.
    auto p = b.get(base() + "/api/oidc/login?next=/after");
    EXPECT_EQ(p.status, 302) << p.body;
    return {queryOf(p.location, "state"), queryOf(p.location, "nonce"), queryOf(p.location, "code_challenge")};
  }

  // Has the token endpoint answer with the given ID token.
  void answerWithToken(const std::string& idToken) {
    // The token is captured by value, and every later token request gets this answer until it is
    // replaced.
    idp_.onToken([idToken](const http::Request&) {
      return ScriptedProvider::Answer{
          200, json{{"access_token", "at"}, {"token_type", "Bearer"}, {"id_token", idToken}}.dump()};
    });
  }

  ScriptedProvider idp_;
  Pkey rsa_ = rsaKey();
  Pkey ec_ = ecKey();
};

// Each case gets a fresh relying party and a cleared limiter, then begins a sign-in, scripts the
// token and calls the callback. Every refusal must be a 303 to /login with sso_error set to the
// escaped text, with no session cookie and no account created.
TEST_F(CallbackTest, EachRefusalSendsTheBrowserToTheLoginPageWithItsText) {
  const std::string hmacSecret = privatePEM(rsa_.get());
  struct Case {
    std::string name;
    // The ID token for the nonce (empty: the token answer is left as set up).
    std::function<std::string(CallbackTest&, const std::string& nonce)> token;
    std::function<void(CallbackTest&)> setup;
    std::string query;  // callback query after "state=..."; "" gives "&code=c1"
    std::string text;
  } cases[] = {
      {"provider error", nullptr, nullptr, "&error=access%20denied%207&error_description=no",
       "the identity provider refused the sign-in (access_denied__)"},
      {"no code", nullptr, nullptr, "&code=", "the identity provider returned no authorization code"},
      {"exchange refused", nullptr,
       [](CallbackTest& t) {
         t.idp_.onToken([](const http::Request&) {
           return ScriptedProvider::Answer{400, R"({"error":"invalid_grant"})"};
         });
       },
       "", "the authorization code could not be exchanged"},
      {"no ID token", nullptr,
       [](CallbackTest& t) {
         t.idp_.onToken([](const http::Request&) { return ScriptedProvider::Answer{200, R"({"access_token":"at"})"}; });
       },
       "", "the identity provider sent no ID token"},
      {"bad signature",
       [](CallbackTest& t, const std::string& n) {
         std::string tok = signToken(t.rsa_.get(), "r1", t.goodClaims(n));
         // One character five from the end, inside the signature segment, becomes a different
         // letter, so the signature no longer verifies.
         tok[tok.size() - 5] = tok[tok.size() - 5] == 'A' ? 'B' : 'A';
         return tok;
       },
       nullptr, "", "the ID token failed verification"},
      {"alg none",
       [](CallbackTest& t, const std::string& n) {
         // The header names "none", and the third segment is empty after the final dot.
         return oidc::base64URLEncode(R"({"alg":"none"})") + "." + oidc::base64URLEncode(t.goodClaims(n).dump()) + ".";
       },
       nullptr, "", "the ID token failed verification"},
      {"HS256 keyed with the public key",
       [hmacSecret](CallbackTest& t, const std::string& n) {
         std::string input = oidc::base64URLEncode(R"({"alg":"HS256","kid":"r1"})") + "." +
                             oidc::base64URLEncode(t.goodClaims(n).dump());
         unsigned char mac[32];
         unsigned int len = 0;
         // A SHA-256 HMAC (32 bytes) over header.payload, keyed with the PEM text of the RSA key.
         HMAC(EVP_sha256(), hmacSecret.data(), int(hmacSecret.size()),
              reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
         return input + "." + oidc::base64URLEncode(std::string(reinterpret_cast<char*>(mac), len));
       },
       nullptr, "", "the ID token failed verification"},
      {"RSA key relabelled ES256",
       [](CallbackTest& t, const std::string& n) { return signToken(t.rsa_.get(), "r1", t.goodClaims(n), "RS256"); },
       [](CallbackTest& t) {
         // The key set claims the RSA key's id for an EC key.
         t.idp_.setKeys({{"keys", json::array({publicJWK(t.ec_.get(), "r1")})}});
       },
       "", "the ID token failed verification"},
      {"PS256",
       [](CallbackTest& t, const std::string& n) {
         // Four extra characters are appended after the PS256 signature.
         return signToken(t.rsa_.get(), "r1", t.goodClaims(n), "PS256") + "AAAA";
       },
       nullptr, "", "the ID token failed verification"},
      {"wrong audience",
       [](CallbackTest& t, const std::string& n) {
         auto c = t.goodClaims(n);
         // The audience becomes an array that does not contain "agent".
         c["aud"] = json::array({"someone-else"});
         return signToken(t.ec_.get(), "e1", c);
       },
       nullptr, "", "the ID token failed verification"},
      {"wrong issuer",
       [](CallbackTest& t, const std::string& n) {
         auto c = t.goodClaims(n);
         c["iss"] = "http://127.0.0.1:1";
         return signToken(t.rsa_.get(), "r1", c);
       },
       nullptr, "", "the ID token failed verification"},
      {"expired",
       [](CallbackTest& t, const std::string& n) {
         auto c = t.goodClaims(n);
         // exp is ten seconds before iat, so the token has already expired.
         c["exp"] = c["iat"].get<int64_t>() - 10;
         return signToken(t.rsa_.get(), "r1", c);
       },
       nullptr, "", "the ID token failed verification"},
      {"nonce differs",
       [](CallbackTest& t, const std::string&) { return signToken(t.rsa_.get(), "r1", t.goodClaims("other")); },
       nullptr, "", "the ID token did not match this sign-in attempt"},
      {"email_verified as text",
       [](CallbackTest& t, const std::string& n) {
         auto c = t.goodClaims(n);
         // A string where a boolean is expected gives the "could not be read" text, not a
         // verification failure.
         c["email_verified"] = "true";
         return signToken(t.rsa_.get(), "r1", c);
       },
       nullptr, "", "the ID token could not be read"},
      {"no subject",
       [](CallbackTest& t, const std::string& n) {
         auto c = t.goodClaims(n);
         c.erase("sub");
         return signToken(t.rsa_.get(), "r1", c);
       },
       nullptr, "", "the ID token carried no subject"},
      {"unknown identity without provisioning",
       [](CallbackTest& t, const std::string& n) { return signToken(t.rsa_.get(), "r1", t.goodClaims(n)); },
       [](CallbackTest& t) { t.reconfigure([](Options& o) { o.oidcProvision = false; }); }, "",
       "this identity is not linked to a Quillbrace account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The key set is restored on every pass because one case replaces it.
    idp_.setKeys({{"keys", json::array({publicJWK(rsa_.get(), "r1"), publicJWK(ec_.get(), "e1")})}});
    // A fresh relying party for every case, so that no key set is kept.
    reconfigure([](Options& o) { o.oidcProvision = true; });
    // Clears the loopback address's count, so earlier failed callbacks do not limit this case.
    logins().reset("127.0.0.1");
    if (c.setup) c.setup(*this);
    Browser b;
    auto [state, nonce, challenge] = begin(b);
    if (c.token) answerWithToken(c.token(*this, nonce));
    // An empty query sends the default code c1.
    auto p = b.get(callbackURL() + "?state=" + state + (c.query.empty() ? "&code=c1" : c.query));
    EXPECT_EQ(p.status, 303);
    EXPECT_EQ(p.location, base() + "/login?sso_error=" + http::queryEscape(c.text));
    EXPECT_EQ(sessionCookieOf(p), "");
    EXPECT_EQ(userCount(st()), 0u);
  }
  // Nothing of a failed sign-in is audited, and no token or code is logged.
  for (const auto& e : audit()) EXPECT_NE(e.operation, "login (oidc)");
  // No log line may contain the code, token text or client secret.
  for (const auto& l : logs_.lines()) {
    EXPECT_EQ(l.find("code=c1"), std::string::npos) << l;
    EXPECT_EQ(l.find("eyJ"), std::string::npos) << l;
    EXPECT_EQ(l.find("agent-secret"), std::string::npos) << l;
  }
  // At least one failure log line per case.
  EXPECT_GE(logs_.withMessage("single sign-on callback failed").size(), std::size(cases));
}

// The state works only in the browser that began it. Another browser is refused with the "expired
// or already used" text, no account is created, and the attempt stays usable for its owner. The
// owner completes it once and is sent to /after. Replaying a used state, or sending one never
// issued, gets the same refusal text.
TEST_F(CallbackTest, AStateIsUsableOnceAndOnlyInTheBrowserThatBeganIt) {
  const std::string gone = "/login?sso_error=" +
                           http::queryEscape("that sign-in attempt expired or had already been used");
  Browser a;
  auto [state, nonce, challenge] = begin(a);
  answerWithToken(signToken(rsa_.get(), "r1", goodClaims(nonce)));

  // Another browser (a login CSRF: the attacker's own sign-in handed to a
  // victim) has no state cookie.
  Browser other;
  auto p = other.get(callbackURL() + "?state=" + state + "&code=c1");
  EXPECT_EQ(p.location, base() + gone);
  EXPECT_EQ(userCount(st()), 0u);
  // The attempt stays with the browser that began it, which completes it
  // once; its replay fails.
  p = a.get(callbackURL() + "?state=" + state + "&code=c1");
  EXPECT_EQ(p.location, base() + "/after");
  p = a.get(callbackURL() + "?state=" + state + "&code=c1");
  EXPECT_EQ(p.location, base() + gone);

  // A fresh attempt succeeds once; its replay fails.
  auto [state2, nonce2, challenge2] = begin(a);
  answerWithToken(signToken(ec_.get(), "e1", goodClaims(nonce2)));
  p = a.get(callbackURL() + "?state=" + state2 + "&code=c2");
  EXPECT_EQ(p.location, base() + "/after");
  p = a.get(callbackURL() + "?state=" + state2 + "&code=c2");
  EXPECT_EQ(p.location, base() + gone);
  p = a.get(callbackURL() + "?state=never-issued&code=c2");
  EXPECT_EQ(p.location, base() + gone);
}

// The client id "agent:1" and secret "s&cret pass" change under form encoding. With Basic, each
// part is form-encoded before base64 (":" to %3A, "&" to %26, space to "+") and no secret goes in
// the body. With post only, the body carries both values as given and there is no Authorization
// header. When the member is absent, Basic is used.
TEST_F(CallbackTest, TheTokenRequestAuthenticatesAsTheProviderAnnounces) {
  // An id and secret with characters that form encoding changes.
  configure(idp_.issuer(), "agent:1", "s&cret pass");
  struct Case {
    std::string name;
    json methods;  // null: the member is left out
    bool basic;
  } cases[] = {
      {"absent: the default", nullptr, true},
      {"basic listed", json::array({"client_secret_post", "client_secret_basic"}), true},
      {"post only", json::array({"client_secret_post"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null value leaves token_endpoint_auth_methods_supported out of the discovery document.
    idp_.setDiscovery({{"token_endpoint_auth_methods_supported", c.methods}});
    reconfigure([](Options&) {});  // fresh caches: the discovery is read again
    Browser b;
    auto [state, nonce, challenge] = begin(b);
    auto claims = goodClaims(nonce);
    // The audience must now equal the configured client id.
    claims["aud"] = "agent:1";
    answerWithToken(signToken(rsa_.get(), "r1", claims));
    auto p = b.get(callbackURL() + "?state=" + state + "&code=the-code");
    EXPECT_EQ(p.location, base() + "/after");
    auto req = idp_.tokenRequests().back();
    auto form = http::parseQuery(req.body);
    // Returns the first form field with the name k, or "<absent>".
    auto value = [&](const std::string& k) {
      for (const auto& [n, v] : form)
        if (n == k) return v;
      return std::string("<absent>");
    };
    EXPECT_EQ(value("grant_type"), "authorization_code");
    EXPECT_EQ(value("code"), "the-code");
    EXPECT_EQ(value("redirect_uri"), callbackURL());
    // The code_verifier sent to the token endpoint must hash to the challenge sent at begin.
    EXPECT_EQ(oidc::pkceChallenge(value("code_verifier")), challenge);
    if (c.basic) {
      EXPECT_EQ(req.headers.get("Authorization"), "Basic " + oidc::base64Encode("agent%3A1:s%26cret+pass"));
      EXPECT_EQ(value("client_secret"), "<absent>");
    } else {
      EXPECT_EQ(req.headers.get("Authorization"), "");
      EXPECT_EQ(value("client_id"), "agent:1");
      EXPECT_EQ(value("client_secret"), "s&cret pass");
    }
  }
}

// The sign-on clock is shifted by a shared offset. After 61 seconds, a token signed with a rotated
// key r2 causes one more key-set fetch, and sign-in succeeds. A kid held by no set within the next
// minute causes no fetch, and verification fails.
TEST_F(CallbackTest, AnUnknownKeyIdFetchesTheKeySetOnceMoreAtMostOnceAMinute) {
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  // Set before reconfigure, because the clock is read only when the route table is built.
  signOnClock_ = [offset] { return std::chrono::system_clock::now() + std::chrono::seconds(offset->load()); };
  reconfigure([](Options&) {});
  auto signInWith = [&](EVP_PKEY* key, const std::string& kid) {
    Browser b;
    auto [state, nonce, challenge] = begin(b);
    auto claims = goodClaims(nonce);
    // exp moves with the offset so the token has not expired under the shifted clock.
    claims["exp"] = claims["exp"].get<int64_t>() + offset->load();
    answerWithToken(signToken(key, kid, claims));
    return b.get(callbackURL() + "?state=" + state + "&code=c1").location;
  };
  EXPECT_EQ(signInWith(rsa_.get(), "r1"), base() + "/after");
  // One key-set fetch so far.
  EXPECT_EQ(idp_.keyCount(), 1);

  // The provider rotates its keys a while later.
  auto rotated = rsaKey();
  idp_.setKeys({{"keys", json::array({publicJWK(rotated.get(), "r2")})}});
  *offset = 61;
  EXPECT_EQ(signInWith(rotated.get(), "r2"), base() + "/after");
  EXPECT_EQ(idp_.keyCount(), 2);

  // A kid that no set holds does not make it fetch again within the minute.
  EXPECT_EQ(signInWith(rsaKey().get(), "r3"),
            base() + "/login?sso_error=" + http::queryEscape("the ID token failed verification"));
  EXPECT_EQ(idp_.keyCount(), 2);
}

}  // namespace
}  // namespace qb::testing
