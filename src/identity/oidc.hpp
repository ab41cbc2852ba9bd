// OpenID Connect single sign-on against one identity provider: the agent is
// a confidential client of the authorization-code flow with PKCE (S256), a
// state and a nonce. A browser starts at GET /api/oidc/login, is sent to the
// provider, comes back to GET /api/oidc/callback and leaves with the same
// session cookie as after a password login.
//
// Here: the start-up check of the options, the relying party (discovery, the
// provider's signing keys, the ID-token check, the OAuth 2.0 client settings
// and the HTTP client) cached in memory, the pending sign-ins, the callback
// URI, the three public routes and the reading of the ID token's claims.
// Which account an identity becomes is decided in oidc_accounts.hpp.
//
// The option values come from the caller: a SingleSignOn holds those it was
// made with (the route table's), and the handlers read them from it.
//
// Threads: request threads call everything here at once. SingleSignOn has
// two mutexes, never held together: one for the relying-party cache (held
// for a whole discovery, so that one runs at a time and others wait for it,
// bounded by the client's 10 s limit) and one for the intent table. A built
// RelyingParty never changes and is used without a lock. Nothing here logs
// a code, a token or the client secret.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/errors.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/options.hpp"
#include "identity/account.hpp"
#include "identity/oidc_http.hpp"
#include "identity/oidc_jose.hpp"

namespace qb {

class Store;
class Metrics;
class limiter;

namespace oidc {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// What the discovery document says (OpenID Connect Discovery 1.0).
struct Discovery {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string deviceAuthorizationEndpoint;
  std::string tokenEndpoint;
  std::string jwksURI;
  std::string endSessionEndpoint;  // empty when it names none
  // "token_endpoint_auth_methods_supported"; nullopt when the document leaves it out.
  std::optional<std::vector<std::string>> tokenAuthMethods;
  json raw;
};

// Reads a discovery document fetched for the issuer; its "issuer" must be
// exactly the expected one.
Result<Discovery> parseDiscovery(std::string_view document, const std::string& expectedIssuer);

// The provider's signing keys, fetched from its key-set address on first use
// and once more when a token names a key the set does not hold, at most once
// per refetch interval.
class RemoteKeySet {
 public:
  RemoteKeySet(std::string url, std::shared_ptr<const ProviderClient> client, Clock now,
               std::chrono::seconds refetchInterval = std::chrono::seconds(60));
  SignatureResult verify(const CompactJWS& jws);

 private:
  // Fetches the set.
  Status fetchLocked() QB_REQUIRES(mu_);

  const std::string url_;
  const std::shared_ptr<const ProviderClient> client_;
  const Clock now_;
  const std::chrono::seconds refetchInterval_;
  Mutex mu_;
  std::vector<SigningKey> keys_ QB_GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> fetchedAt_ QB_GUARDED_BY(mu_);
};

// The OAuth 2.0 client settings; the redirect URI is set per request on a copy.
struct OAuthConfig {
  std::string clientID;
  std::string clientSecret;
  std::string authURL;
  std::string deviceAuthURL;
  std::string tokenURL;
  std::vector<std::string> scopes;
  std::string redirectURL;
  // client_secret_basic (true) or client_secret_post at the token endpoint.
  bool basicAuth = true;
};

// The relying party: built by SingleSignOn::relyingParty, never changed.
struct RelyingParty {
  Discovery provider;
  std::shared_ptr<RemoteKeySet> keys;
  std::string audience;  // --oidc-client-id
  OAuthConfig oauth;
  std::shared_ptr<const ProviderClient> client;
  std::string endSession;
  std::string label;
};

// The algorithms the ID-token check accepts, in the order they are announced.
inline const std::vector<std::string> kIDTokenAlgorithms = {"RS256", "ES256", "RS384", "RS512"};

// Checks an ID token: signature with the provider's keys, "iss", "aud"
// (text or list) and "exp"; the verified payload.
Result<json> verifyIDToken(const RelyingParty& rp, std::string_view token, std::chrono::system_clock::time_point now);

// One pending sign-in.
struct Intent {
  std::string nonce;
  std::string verifier;  // the PKCE code verifier
  std::string next;      // where the browser goes after success
  std::chrono::system_clock::time_point expires;
};

inline constexpr size_t kMaxIntents = 512;
inline constexpr std::chrono::minutes kIntentLife{10};
inline constexpr std::chrono::hours kRelyingPartyLife{6};
inline constexpr std::chrono::seconds kFailureHold{30};

// The single sign-on caches of one route table: the relying party and the
// intents, over the option values they were made with.
class SingleSignOn {
 public:
  // options: required (std::invalid_argument when null). now: the clock
  // (the system clock when empty). The HTTP client comes from makeClient
  // (providerClientFor --oidc-ca-file when empty).
  explicit SingleSignOn(std::shared_ptr<const Options> options, Clock now = {},
                        std::function<ClientResult()> makeClient = {});

  const Options& options() const { return *options_; }

  // The cached relying party, or a new one built through discovery, as the
  // 6 h life and the 30 s failure hold say.
  Result<std::shared_ptr<const RelyingParty>> relyingParty();
  // Whether sign-in can be offered now (builds the relying party when
  // neither it nor a failure is cached).
  bool ready();

  // A new pending sign-in: its state and intent.
  std::pair<std::string, Intent> beginFlow(std::string next);
  // Takes the intent of a state out of the table, whatever it holds; the
  // intent when it had not expired.
  std::optional<Intent> takeIntent(const std::string& state);
  size_t pendingIntents() const;

  std::chrono::system_clock::time_point now() const { return now_(); }

 private:
  Result<std::shared_ptr<const RelyingParty>> buildLocked() QB_REQUIRES(rpMu_);

  const std::shared_ptr<const Options> options_;
  const Clock now_;
  const std::function<ClientResult()> makeClient_;

  mutable Mutex rpMu_;
  std::shared_ptr<const RelyingParty> rp_ QB_GUARDED_BY(rpMu_);
  Status failure_ QB_GUARDED_BY(rpMu_);
  std::optional<std::chrono::system_clock::time_point> lastAttempt_ QB_GUARDED_BY(rpMu_);

  mutable Mutex intentMu_;
  std::map<std::string, Intent> intents_ QB_GUARDED_BY(intentMu_);
};

// The ID-token claims the callback reads.
struct Claims {
  std::string subject;                // "sub"
  std::string preferredUsername;      // "preferred_username"
  std::string email;                  // "email"
  std::optional<bool> emailVerified;  // "email_verified"
  std::string name;                   // "name"
  json groups;                        // "groups", raw; null when absent
  std::string raw;                    // the whole decoded payload
};
// Reads the claims of a verified payload; an error when a typed claim has
// the wrong JSON type.
Result<Claims> readClaims(const json& payload);
// The groups the claims assert (--oidc-groups-claim); nullopt for none.
std::optional<std::vector<std::string>> groupsOf(const Claims& c, const std::string& groupsClaim);
// The first non-empty of "name", "preferred_username", "email", "sub".
std::string displayName(const Claims& c);

// Helpers of the flow.
std::string randomURLToken(size_t n);
std::string pkceChallenge(std::string_view verifier);
std::string firstForwarded(std::string_view value);
std::string sanitizeNext(std::string_view next);
std::string sanitiseIdpError(std::string_view text);
std::optional<std::string> idTokenPayload(std::string_view token);
// The callback URI for a request: --oidc-redirect-url, else derived from
// the agent's scheme (or, with --trust-proxy, X-Forwarded-Proto) and the
// Host (or X-Forwarded-Host).
std::string oidcRedirectURI(const Options& o, const http::Request& r);
// The scopes of --oidc-scopes, "openid" put first when missing.
std::vector<std::string> requestedScopes(std::string_view configured);
// The form encoding of a query ("a b" -> "a+b"), keys in the given order.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params);

// The name of the cookie that binds a sign-in to the browser that began it.
inline constexpr const char* kStateCookie = "quillbrace_oidc_state";

// Everything the handlers use, passed in by the route table; the option
// values are the sign-on's.
struct Deps {
  SingleSignOn& sso;
  Store& store;
  Metrics& metrics;
  limiter& limits;
};

void handleOIDCStatus(SingleSignOn& sso, http::ResponseWriter& w, http::Request& r);
void handleOIDCLogin(Deps& d, http::ResponseWriter& w, http::Request& r);
void handleOIDCCallback(Deps& d, http::ResponseWriter& w, http::Request& r);

}  // namespace oidc

// Single sign-on is configured when both --oidc-issuer and --oidc-client-id are set.
bool oidcConfigured(const Options& o);
// --oidc-label, or "Single sign-on" when it is empty.
std::string oidcLabel(const Options& o);

// The start-up check of the single sign-on options: the first failing
// check's text when they are not consistent.
Status validateOIDCFlags(const Options& o);

// What the account handlers ask of the sign-on: readiness when it is
// configured, and the provider's logout address.
SingleSignOnHooks singleSignOnHooks(std::shared_ptr<oidc::SingleSignOn> sso);

}  // namespace qb
