/*
 * Carries out single sign-on with OpenID Connect by the authorization-code flow with PKCE, and
 * checks the options that set it up. SingleSignOn builds the relying party from the issuer's
 * discovery document, keeps it for a while, and replays a recent failure instead of asking a
 * provider that is down. The login handler stores a one-shot intent under a random state and sends
 * the browser to the provider with a cookie that holds the state's digest. The callback matches
 * that cookie, takes the intent, exchanges the code, and verifies the ID token through
 * RemoteKeySet, which fetches keys on first use and again for an unknown key. It then checks the
 * nonce, resolves the account, opens a session and writes an audit entry. validateOIDCFlags checks
 * the option values, and singleSignOnHooks hands the account handlers a readiness test and a
 * logout URL builder.
 */
#include "identity/oidc.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/http/httputil.hpp"
#include "core/base/log.hpp"
#include "core/base/net.hpp"
#include "core/metrics.hpp"
#include "core/http/mux.hpp"
#include "core/http/security.hpp"
#include "identity/limiter.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "identity/account.hpp"
#include "identity/authhttp.hpp"
#include "identity/oidc_accounts.hpp"

namespace qb {

namespace oidc {

namespace {

// Fixed texts for the browser. kStateGone is used both for a state from another browser and for a
// spent or expired intent, so the answer does not tell the two apart.
constexpr const char* kNotConfigured = "single sign-on is not configured on this agent";
constexpr const char* kNotResponding = "the identity provider is not responding";
constexpr const char* kStateGone = "that sign-in attempt expired or had already been used";

// A member counts only when it is present and a JSON string. A number, null or object under that
// name is treated as absent, so callers' value_or("") handles a wrong type like a missing member.
std::optional<std::string> textMember(const json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The provider's answer as an error text: its status and, when it sent
// one, its OAuth 2.0 error code and description (never anything else of
// the body, which may echo what was sent).
std::string answerError(const HTTPAnswer& a) {
  // For example, status 400 with body {"error":"invalid_grant","error_description":"code expired"}
  // gives "400 <status text>: invalid_grant (code expired)".
  std::string out = fmt::format("{} {}", a.status, http::statusText(int(a.status)));
  // Parsing without exceptions gives a discarded value for a body that is not JSON. is_object
  // rejects it, so only the status part remains.
  json body = json::parse(a.body, nullptr, false);
  if (body.is_object()) {
    if (auto e = textMember(body, "error")) out += ": " + *e;
    if (auto d = textMember(body, "error_description")) out += " (" + *d + ")";
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Discovery and keys

Result<Discovery> parseDiscovery(std::string_view document, const std::string& expectedIssuer) {
  // A parse error gives a discarded value and fails here, as does valid JSON that is not an
  // object, such as an array or a string.
  json doc = json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return Result<Discovery>::failure("the discovery document is not a JSON object");
  Discovery d;
  d.raw = doc;
  // The match is exact text. A missing issuer reads as "", and buildLocked passes the configured
  // issuer untrimmed, so a trailing slash in the option must also appear in the document.
  d.issuer = textMember(doc, "issuer").value_or("");
  if (d.issuer != expectedIssuer)
    return Result<Discovery>::failure(
        fmt::format("issuer did not match the issuer returned by provider, expected {} got {}", quote(expectedIssuer),
                    quote(d.issuer)));
  // The device-authorization and end-session endpoints may stay empty. Only the three checked just
  // below are required.
  d.authorizationEndpoint = textMember(doc, "authorization_endpoint").value_or("");
  d.tokenEndpoint = textMember(doc, "token_endpoint").value_or("");
  d.jwksURI = textMember(doc, "jwks_uri").value_or("");
  d.deviceAuthorizationEndpoint = textMember(doc, "device_authorization_endpoint").value_or("");
  d.endSessionEndpoint = textMember(doc, "end_session_endpoint").value_or("");
  if (d.authorizationEndpoint.empty() || d.tokenEndpoint.empty() || d.jwksURI.empty())
    return Result<Discovery>::failure(
        "the discovery document lacks authorization_endpoint, token_endpoint or jwks_uri");
  // A missing or non-array member leaves tokenAuthMethods unset, which buildLocked reads as Basic
  // allowed. Non-string entries are skipped, so an array with no strings becomes an empty list,
  // and that turns Basic off.
  if (auto m = doc.find("token_endpoint_auth_methods_supported"); m != doc.end() && m->is_array()) {
    std::vector<std::string> methods;
    for (const auto& v : *m)
      if (v.is_string()) methods.push_back(v.get<std::string>());
    d.tokenAuthMethods = std::move(methods);
  }
  return Result<Discovery>(std::move(d));
}

RemoteKeySet::RemoteKeySet(std::string url, std::shared_ptr<const ProviderClient> client, Clock now,
                           std::chrono::seconds refetchInterval)
    : url_(std::move(url)), client_(std::move(client)), now_(std::move(now)), refetchInterval_(refetchInterval) {}

// Runs with mu_ held. fetchedAt_ is stamped before the request, so a failed fetch still counts as
// an attempt: keys_ stays as it was, and the next fetch for an unknown key waits for
// refetchInterval_ from this moment.
Status RemoteKeySet::fetchLocked() {
  fetchedAt_ = now_();
  auto got = client_->get(url_);
  if (!got) return Status::failure("fetching the signing keys: " + got.error());
  const auto& a = *got;
  if (a.status != 200) return Status::failure("fetching the signing keys: " + answerError(a));
  auto set = parseKeySet(a.body);
  if (!set) return Status::failure("fetching the signing keys: " + set.error());
  keys_ = std::move(*set);
  return Status::success();
}

// One lock makes concurrent verifications wait for a single fetch, so the key set is never fetched
// twice at once.
SignatureResult RemoteKeySet::verify(const CompactJWS& jws) {
  MutexLock lock(mu_);
  if (!fetchedAt_) {
    if (Status err = fetchLocked(); !err.ok()) return {SignatureCheck::Invalid, err.error()};
  }
  auto res = verifySignature(jws, keys_);
  // A valid or invalid signature returns at once. Only an unknown key may lead to one more fetch.
  if (res.check != SignatureCheck::UnknownKey) return res;
  // A key the set does not hold: the provider may have rotated its keys.
  if (now_() - *fetchedAt_ < refetchInterval_) return res;
  if (Status err = fetchLocked(); !err.ok()) return {SignatureCheck::Invalid, err.error()};
  return verifySignature(jws, keys_);
}

Result<json> verifyIDToken(const RelyingParty& rp, std::string_view token, std::chrono::system_clock::time_point now) {
  auto jws = splitJWS(token);
  if (!jws) return Result<json>::failure("malformed ID token");
  // The order of checks: signature first, then issuer, audience, expiry and not-before on the
  // parsed payload. The nonce is left to the callback.
  auto sig = rp.keys->verify(*jws);
  if (sig.check != SignatureCheck::Valid) return Result<json>::failure(sig.error);
  json payload = json::parse(jws->payload, nullptr, false);
  if (payload.is_discarded() || !payload.is_object())
    return Result<json>::failure("the ID token's payload is not a JSON object");
  if (textMember(payload, "iss").value_or("") != rp.provider.issuer)
    return Result<json>::failure("the ID token was issued by " + quote(textMember(payload, "iss").value_or("")));
  bool audOK = false;
  // "aud" may be a single string or an array, and one equal string in the array is enough. A
  // missing "aud", or one of another type, fails.
  if (auto a = payload.find("aud"); a != payload.end()) {
    if (a->is_string()) audOK = a->get<std::string>() == rp.audience;
    else if (a->is_array())
      audOK = std::any_of(a->begin(), a->end(),
                          [&](const json& v) { return v.is_string() && v.get<std::string>() == rp.audience; });
  }
  if (!audOK) return Result<json>::failure("the ID token is not meant for this client");
  auto exp = payload.find("exp");
  if (exp == payload.end() || !exp->is_number()) return Result<json>::failure("the ID token has no expiry");
  // Both times are seconds since the epoch as doubles. For example, with exp 1000 and now 1000.4
  // the token has expired, and exp equal to now is already refused.
  const double nowSec = std::chrono::duration<double>(now.time_since_epoch()).count();
  if (exp->get<double>() <= nowSec) return Result<json>::failure("the ID token has expired");
  // A not-before up to 300 seconds ahead of now is accepted. A non-numeric nbf is ignored.
  if (auto nbf = payload.find("nbf"); nbf != payload.end() && nbf->is_number() && nbf->get<double>() > nowSec + 300)
    return Result<json>::failure("the ID token is not valid yet");
  return Result<json>(std::move(payload));
}

// ---------------------------------------------------------------------------
// The caches

namespace {

// Refuses null options with std::invalid_argument before any member reads them. The default client
// factory reads options_->oidcCAFile.
std::shared_ptr<const Options> required(std::shared_ptr<const Options> o) {
  if (!o) throw std::invalid_argument("single sign-on needs the option values");
  return o;
}

}  // namespace

// A null clock falls back to the system clock. A null client factory falls back to
// providerClientFor with the configured CA file.
SingleSignOn::SingleSignOn(std::shared_ptr<const Options> options, Clock now, std::function<ClientResult()> makeClient)
    : options_(required(std::move(options))),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      makeClient_(makeClient ? std::move(makeClient) : std::function<ClientResult()>([caFile = options_->oidcCAFile] {
        return providerClientFor(caFile);
      })) {}

// A success is reused for kRelyingPartyLife from the last attempt, and a failure is replayed for
// kFailureHold. If a rebuild fails while an older relying party exists, that call returns the
// failure; because lastAttempt_ was just reset, the next calls serve the older relying party again
// for a whole life.
Result<std::shared_ptr<const RelyingParty>> SingleSignOn::relyingParty() {
  MutexLock lock(rpMu_);
  const auto now = now_();
  if (rp_ && lastAttempt_ && now - *lastAttempt_ < kRelyingPartyLife)
    return Result<std::shared_ptr<const RelyingParty>>(rp_);
  if (!failure_.ok() && lastAttempt_ && now - *lastAttempt_ < kFailureHold)
    return Result<std::shared_ptr<const RelyingParty>>::failure(failure_);
  auto built = buildLocked();
  lastAttempt_ = now;
  if (!built) {
    failure_ = built.status();
    return built;
  }
  rp_ = *built;
  failure_ = Status::success();
  return built;
}

// Runs with rpMu_ held, so the discovery request happens under the lock and other callers wait for
// its result.
Result<std::shared_ptr<const RelyingParty>> SingleSignOn::buildLocked() {
  using R = Result<std::shared_ptr<const RelyingParty>>;
  const Options& o = *options_;
  auto client = makeClient_();
  if (!client) return R::failure(client.error());
  auto http = *client;

  std::string issuer = o.oidcIssuer;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  auto failed = [&](const std::string& cause) {
    return R::failure(fmt::format("OIDC discovery for {} failed: {}", o.oidcIssuer, cause));
  };
  auto got = http->get(issuer + "/.well-known/openid-configuration");
  if (!got) return failed(got.error());
  const auto& a = *got;
  if (a.status != 200) return failed(answerError(a));
  auto disc = parseDiscovery(a.body, o.oidcIssuer);
  if (!disc) return failed(disc.error());

  auto rp = std::make_shared<RelyingParty>();
  rp->provider = std::move(*disc);
  rp->client = http;
  rp->audience = o.oidcClientID;
  // The key set shares the HTTP client and the clock. Its keys are fetched lazily, at the first
  // verification.
  rp->keys = std::make_shared<RemoteKeySet>(rp->provider.jwksURI, http, now_);
  rp->oauth.clientID = o.oidcClientID;
  rp->oauth.clientSecret = o.oidcClientSecret;
  rp->oauth.authURL = rp->provider.authorizationEndpoint;
  rp->oauth.deviceAuthURL = rp->provider.deviceAuthorizationEndpoint;
  rp->oauth.tokenURL = rp->provider.tokenEndpoint;
  rp->oauth.scopes = requestedScopes(o.oidcScopes);
  // client_secret_basic is the default of the standard; the POST form only
  // when the provider says it does not take Basic.
  const auto& methods = rp->provider.tokenAuthMethods;
  // An empty list, from an array with no strings, also leads to the POST form.
  rp->oauth.basicAuth = !methods ||
                        std::find(methods->begin(), methods->end(), "client_secret_basic") != methods->end();
  rp->endSession = rp->provider.endSessionEndpoint;
  rp->label = oidcLabel(o);
  return R(std::move(rp));
}

// Repeats relyingParty's two cache checks without building anything. Only when neither applies
// does it call relyingParty, which may run discovery over the network; that call checks the cache
// again under the lock.
bool SingleSignOn::ready() {
  {
    MutexLock lock(rpMu_);
    const auto now = now_();
    if (rp_ && lastAttempt_ && now - *lastAttempt_ < kRelyingPartyLife) return true;
    if (!failure_.ok() && lastAttempt_ && now - *lastAttempt_ < kFailureHold) return false;
  }
  return bool(relyingParty());
}

std::pair<std::string, Intent> SingleSignOn::beginFlow(std::string next) {
  // The random tokens are made before the lock is taken, so the lock is held only for the map.
  std::string state = randomURLToken(24);
  Intent in{randomURLToken(24), randomURLToken(32), std::move(next), now_() + kIntentLife};
  MutexLock lock(intentMu_);
  const auto now = now_();
  // Expired intents are swept at every start. If the map is still full, the entries that expire
  // soonest are evicted until there is room, so the new intent is always stored, even when that
  // drops a live one.
  std::erase_if(intents_, [&](const auto& kv) { return kv.second.expires < now; });
  while (intents_.size() >= kMaxIntents) {
    auto oldest = std::min_element(intents_.begin(), intents_.end(),
                                   [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
    intents_.erase(oldest);
  }
  intents_[state] = in;
  return {state, in};
}

// One-shot: the entry is erased before the expiry check, so an expired intent is removed too. A
// second call with the same state finds nothing.
std::optional<Intent> SingleSignOn::takeIntent(const std::string& state) {
  MutexLock lock(intentMu_);
  auto it = intents_.find(state);
  if (it == intents_.end()) return std::nullopt;
  Intent in = std::move(it->second);
  intents_.erase(it);
  if (in.expires < now_()) return std::nullopt;
  return in;
}

size_t SingleSignOn::pendingIntents() const {
  MutexLock lock(intentMu_);
  return intents_.size();
}

// ---------------------------------------------------------------------------
// Claims

Result<Claims> readClaims(const json& payload) {
  Claims c;
  // A missing or null claim leaves the field empty and is accepted. Any other non-string type
  // fails the whole read.
  auto text = [&](const char* key, std::string& out) {
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("sub", c.subject) || !text("preferred_username", c.preferredUsername) || !text("email", c.email) ||
      !text("name", c.name))
    return Result<Claims>::failure("a claim of the ID token has the wrong type");
  if (auto it = payload.find("email_verified"); it != payload.end() && !it->is_null()) {
    if (!it->is_boolean()) return Result<Claims>::failure("email_verified is not a boolean");
    c.emailVerified = it->get<bool>();
  }
  // Copied as whatever JSON it is. groupsOf decides later whether the value is usable.
  if (auto it = payload.find("groups"); it != payload.end()) c.groups = *it;
  return Result<Claims>(std::move(c));
}

std::optional<std::vector<std::string>> groupsOf(const Claims& c, const std::string& groupsClaim) {
  json value = c.groups;
  // With an empty name or "groups" the copy from readClaims is used. Any other name is looked up
  // in raw, the payload text that the callback fills in after readClaims; an empty or unparsable
  // raw gives nullopt.
  if (!groupsClaim.empty() && groupsClaim != "groups") {
    json raw = json::parse(c.raw, nullptr, false);
    if (raw.is_discarded() || !raw.is_object()) return std::nullopt;
    auto it = raw.find(groupsClaim);
    if (it == raw.end()) return std::nullopt;
    value = *it;
  }
  if (value.is_null()) return std::nullopt;
  // An array must hold only strings, or the result is nullopt, and [] gives an empty list. A
  // single non-empty string such as "admins" gives {"admins"}.
  if (value.is_array()) {
    std::vector<std::string> out;
    for (const auto& v : value) {
      if (!v.is_string()) return std::nullopt;
      out.push_back(v.get<std::string>());
    }
    return out;
  }
  if (value.is_string() && !value.get<std::string>().empty()) return std::vector<std::string>{value.get<std::string>()};
  return std::nullopt;
}

// The first non-empty of name, preferred_username, email and subject, or "" when all are empty.
std::string displayName(const Claims& c) {
  for (const std::string* s : {&c.name, &c.preferredUsername, &c.email, &c.subject})
    if (!s->empty()) return *s;
  return "";
}

// ---------------------------------------------------------------------------
// Helpers of the flow

std::string randomURLToken(size_t n) { return base64URLEncode(randomBytes(n)); }

// The S256 PKCE challenge (RFC 7636): the unpadded base64url form of the SHA-256 of the verifier.
std::string pkceChallenge(std::string_view verifier) { return base64URLEncode(sha256(verifier)); }

// Takes the first entry of a comma-separated header, trimmed. For example, "https, http" gives
// "https".
std::string firstForwarded(std::string_view value) {
  if (value.empty()) return "";
  return std::string(trimSpace(value.substr(0, value.find(','))));
}

std::string sanitizeNext(std::string_view next) {
  // Only a path on this site. Besides the leading "//" and "/\", which
  // browsers read as another host, control characters and backslashes are
  // refused anywhere, written out or percent-encoded: browsers drop tabs and
  // newlines and turn "\" into "/", so "/\t/host" would become "//host".
  auto unsafe = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\'; });
  };
  // For example, "/%2F%2Fhost" passes this first test, but decodes to "//host" and is refused
  // below. "/%09x" decodes to a tab and is refused too. An accepted value is returned as given,
  // still encoded.
  if (next.empty() || next[0] != '/' || hasPrefix(next, "//") || unsafe(next)) return "/";
  auto decoded = http::pathUnescape(next);
  if (!decoded || unsafe(*decoded) || hasPrefix(*decoded, "//")) return "/";
  return std::string(next);
}

std::string sanitiseIdpError(std::string_view text) {
  // At most 64 output characters. ASCII letters, '_' and '-' are kept, and any other byte becomes
  // '_'. A multi-byte UTF-8 rune becomes a single '_', because decodeRune returns its length. For
  // example, "bad request!" gives "bad_request_".
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < 64;) {
    size_t len = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) (void)decodeRune(text, i, len);
    out += (std::isalpha(c) && c < 0x80) || c == '_' || c == '-' ? static_cast<char>(c) : '_';
    i += len;
  }
  return out;
}

std::optional<std::string> idTokenPayload(std::string_view token) {
  // Needs exactly three dot-separated parts. The middle part is decoded as unpadded base64url
  // first, then as the padded form.
  auto parts = split(token, ".");
  if (parts.size() != 3) return std::nullopt;
  if (auto p = base64URLDecode(parts[1])) return p;
  return base64URLDecodePadded(parts[1]);
}

std::string oidcRedirectURI(const Options& o, const http::Request& r) {
  // A configured URL wins. Otherwise the scheme comes from whether a TLS certificate is set, and
  // with trustProxy the first forwarded proto and host replace it. Login and callback both call
  // this, and the two results must be the same for the provider to accept the code exchange.
  if (!o.oidcRedirectURL.empty()) return o.oidcRedirectURL;
  std::string scheme = o.tlsCert.empty() ? "http" : "https";
  std::string host = r.host;
  if (o.trustProxy) {
    if (auto p = firstForwarded(r.headers.get("X-Forwarded-Proto")); !p.empty()) scheme = p;
    if (auto h = firstForwarded(r.headers.get("X-Forwarded-Host")); !h.empty()) host = h;
  }
  return scheme + "://" + host + "/api/oidc/callback";
}

std::vector<std::string> requestedScopes(std::string_view configured) {
  auto scopes = fields(configured);
  // "openid" is put first only when the configured scopes lack it, and it is never added twice.
  if (std::find(scopes.begin(), scopes.end(), "openid") == scopes.end()) scopes.insert(scopes.begin(), "openid");
  return scopes;
}

// Each key and value is escaped on its own, and the pairs are joined with '&' in the order given.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += http::queryEscape(k) + "=" + http::queryEscape(v);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Handlers

namespace {

std::string loginErrorURL(std::string_view text) { return "/login?" + formEncode({{"sso_error", std::string(text)}}); }

// The detailed error goes only to the log. The browser sees the short text as an sso_error query
// on the login page, by a 302.
void redirectLoginError(http::ResponseWriter& w, const http::Request& r, std::string_view text,
                        const std::string& err) {
  log::warn("single sign-on could not complete", {{"err", err}});
  http::redirect(w, r, loginErrorURL(text), 302);
}

// The digest of a state that the browser keeps in its state cookie.
std::string stateDigest(std::string_view state) { return base64URLEncode(sha256(state)); }

// The path /api/oidc/ keeps the cookie on the flow's own routes, and Lax lets it come back on the
// provider's top-level redirect. An empty value with Max-Age 0 clears it.
std::string stateCookie(const Options& o, const http::Request& r, std::string_view value, int maxAge) {
  std::string c = fmt::format("{}={}; Path=/api/oidc/; Max-Age={}; HttpOnly", kStateCookie, value, maxAge);
  if (requestIsHTTPS(o, r)) c += "; Secure";
  return c + "; SameSite=Lax";
}

// The code exchange at the token endpoint (RFC 6749 section 4.1.3); the
// token answer's JSON.
Result<json> exchangeCode(const RelyingParty& rp, const OAuthConfig& cfg, const std::string& code,
                          const std::string& verifier) {
  // The code_verifier shows the provider that the redirect_uri and code belong to the flow that
  // sent the matching challenge.
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", code},
                                                           {"redirect_uri", cfg.redirectURL},
                                                           {"code_verifier", verifier}};
  std::string authorization;
  if (cfg.basicAuth) {
    // RFC 6749 section 2.3.1: both are form-encoded before Base64.
    authorization = "Basic " +
                    base64Encode(http::queryEscape(cfg.clientID) + ":" + http::queryEscape(cfg.clientSecret));
  } else {
    form.emplace_back("client_id", cfg.clientID);
    form.emplace_back("client_secret", cfg.clientSecret);
  }
  auto got = rp.client->postForm(cfg.tokenURL, formEncode(form), authorization);
  if (!got) return Result<json>::failure("token request: " + got.error());
  const auto& a = *got;
  // Any 2xx status is taken as an answer. Other statuses are reported through answerError.
  if (a.status < 200 || a.status > 299) return Result<json>::failure("token request: " + answerError(a));
  json body = json::parse(a.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return Result<json>::failure("token request: the answer is not a JSON object");
  // A non-empty access_token is required, although only id_token is used afterwards.
  if (textMember(body, "access_token").value_or("").empty())
    return Result<json>::failure("token request: the answer carries no access_token");
  return Result<json>(std::move(body));
}

}  // namespace

// A public answer. relyingParty may run discovery here, so this request can wait on the provider.
void handleOIDCStatus(SingleSignOn& sso, http::ResponseWriter& w, http::Request& r) {
  const Options& o = sso.options();
  if (!oidcConfigured(o)) {
    writeJSON(w, json{{"enabled", false}});
    return;
  }
  json answer = {{"enabled", true},
                 {"label", oidcLabel(o)},
                 {"issuer", o.oidcIssuer},
                 {"login", "/api/oidc/login"},
                 {"ready", false}};
  // The failure's text can name files and internal addresses: it is shown to
  // administrators only (GET /api/admin/oidc), not on this public answer.
  if (sso.relyingParty()) {
    answer["ready"] = true;
    answer["redirect_uri"] = oidcRedirectURI(o, r);
  }
  writeJSON(w, answer);
}

void handleOIDCLogin(Deps& d, http::ResponseWriter& w, http::Request& r) {
  const Options& o = d.sso.options();
  if (!oidcConfigured(o)) {
    writeError(w, 503, kNotConfigured);
    return;
  }
  // Each start costs a discovery at worst and an intent: bounded per client
  // address like password logins.
  if (!d.limits.allow(clientIP(r))) {
    redirectLoginError(w, r, "too many login attempts; try again shortly", "login attempts over the limit");
    return;
  }
  auto rp = d.sso.relyingParty();
  if (!rp) {
    redirectLoginError(w, r, kNotResponding, rp.error());
    return;
  }
  // next is sanitized before it is stored in the intent, so the final redirect after the callback
  // can only go to a local path.
  auto [state, intent] = d.sso.beginFlow(sanitizeNext(r.queryValue("next")));
  OAuthConfig cfg = (*rp)->oauth;
  cfg.redirectURL = oidcRedirectURI(o, r);
  std::string target = cfg.authURL;
  // The query is appended with '&' when the authorization endpoint already carries one.
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += formEncode({{"response_type", "code"},
                        {"client_id", cfg.clientID},
                        {"redirect_uri", cfg.redirectURL},
                        {"scope", join(cfg.scopes, " ")},
                        {"state", state},
                        {"nonce", intent.nonce},
                        {"code_challenge", pkceChallenge(intent.verifier)},
                        {"code_challenge_method", "S256"}});
  // The cookie holds the state's digest, not the state itself. Its Max-Age equals the intent's
  // life in seconds, so cookie and intent expire together.
  w.header().add("Set-Cookie", stateCookie(o, r, stateDigest(state), int(std::chrono::seconds(kIntentLife).count())));
  w.header().set("Location", target);
  w.writeHeader(302);
}

void handleOIDCCallback(Deps& d, http::ResponseWriter& w, http::Request& r) {
  const Options& o = d.sso.options();
  if (!oidcConfigured(o)) {
    writeError(w, 503, kNotConfigured);
    return;
  }
  const std::string ip = clientIP(r);
  // Every failure records a metric, logs the detail with the client address, and sends the browser
  // back to the login page with a 303.
  auto fail = [&](std::string_view text, const std::string& err) {
    d.metrics.oidcAssertion("failure");
    log::warn("single sign-on callback failed", {{"err", err}, {"ip", ip}});
    http::redirect(w, r, loginErrorURL(text), 303);
  };
  const std::string state = r.queryValue("state");
  // Login CSRF: the sign-in must come back to the browser that began it.
  // Compared before the intent is taken, so that a caller who learnt a state
  // (from a log, a referrer, a shoulder) cannot cancel its owner's sign-in;
  // and such a caller's answer leaves the browser's own state cookie alone,
  // which may belong to a sign-in of its own still under way.
  auto cookie = r.cookie(kStateCookie);
  // safeCompare compares in constant time. A missing cookie or an empty state fails before any
  // digest is compared.
  if (!cookie || state.empty() || !safeCompare(*cookie, stateDigest(state)))
    return fail(kStateGone, "the OIDC state does not belong to this browser");
  // The state cookie has done its work whatever happens next.
  w.header().add("Set-Cookie", stateCookie(o, r, "", 0));
  // Taking the intent consumes the state, so a replayed callback fails here even with a matching
  // cookie.
  auto intent = d.sso.takeIntent(state);
  if (!intent) return fail(kStateGone, "unknown or expired OIDC state");

  // The intent is already spent when the provider reports an error. The browser sees only the
  // sanitized code, and the log gets the full code and description.
  if (auto e = r.queryValue("error"); !e.empty())
    return fail("the identity provider refused the sign-in (" + sanitiseIdpError(e) + ")",
                fmt::format("IdP error={} description={}", e, r.queryValue("error_description")));
  const std::string code = r.queryValue("code");
  if (code.empty()) return fail("the identity provider returned no authorization code", "missing code");

  auto rp = d.sso.relyingParty();
  if (!rp) return fail(kNotResponding, rp.error());

  OAuthConfig cfg = (*rp)->oauth;
  // Rebuilt the same way as at login. The token endpoint expects the same redirect_uri that the
  // authorization request sent.
  cfg.redirectURL = oidcRedirectURI(o, r);
  auto tokens = exchangeCode(**rp, cfg, code, intent->verifier);
  if (!tokens) return fail("the authorization code could not be exchanged", tokens.error());

  const std::string idToken = textMember(*tokens, "id_token").value_or("");
  if (idToken.empty())
    return fail("the identity provider sent no ID token", "id_token missing from the token response");

  auto payload = verifyIDToken(**rp, idToken, d.sso.now());
  if (!payload) return fail("the ID token failed verification", payload.error());
  // A missing nonce reads as "", which never equals the random nonce of the intent.
  if (textMember(*payload, "nonce").value_or("") != intent->nonce)
    return fail("the ID token did not match this sign-in attempt", "nonce mismatch");

  auto claims = readClaims(*payload);
  if (!claims) return fail("the ID token could not be read", claims.error());
  // Filled in after readClaims so that groupsOf can read a groups claim under another name. A
  // payload that does not decode leaves it empty.
  claims->raw = idTokenPayload(idToken).value_or("");
  if (claims->subject.empty()) return fail("the ID token carried no subject", "sub missing");

  // resolveUser's error text goes both to the browser and to the log.
  auto user = resolveUser(o, d.store, r, *claims);
  if (!user) {
    d.metrics.oidcAssertion("refused");
    return fail(user.error(), user.error());
  }

  // Refused when the account changed between resolveUser and this write. That also counts as a
  // refused assertion.
  auto opened = newSession(d.store, *user, r, "oidc", claims->subject, idToken);
  if (!opened) {
    d.metrics.oidcAssertion("refused");
    return fail("the account changed during sign-in", "account changed during login");
  }
  const Session& s = *opened;
  setSessionCookie(o, w, r, s);
  AuditEntry e;
  e.actor = user->name;
  e.role = user->role.str();
  e.remoteIP = ip;
  e.operation = "login (oidc)";
  // The audit path holds the issuer, the subject and the groups joined with commas, which is empty
  // when the groups are absent or unreadable.
  e.path = {o.oidcIssuer, claims->subject,
            join(groupsOf(*claims, o.oidcGroupsClaim).value_or(std::vector<std::string>{}), ",")};
  e.success = true;
  d.store.Record(std::move(e));
  // This sign-in's own attempt is taken back; the address's other attempts
  // keep counting.
  d.limits.takeBack(ip);
  d.metrics.oidcAssertion("ok");
  d.metrics.oidcRole("grant", user->role.str());
  // next was sanitized at login, so the redirect stays on this site.
  http::redirect(w, r, intent->next, 303);
}

}  // namespace oidc

// ---------------------------------------------------------------------------
// Options

bool oidcConfigured(const Options& o) { return !o.oidcIssuer.empty() && !o.oidcClientID.empty(); }

// The label shown on the login page, with "Single sign-on" when none is set.
std::string oidcLabel(const Options& o) { return o.oidcLabel.empty() ? std::string("Single sign-on") : o.oidcLabel; }

namespace {

// The parts of a URL that the option checks look at, read as leniently as
// URL references are (RFC 3986): nullopt only for what no parser would take
// (control characters, a bad escape, an empty scheme, a bad port).
struct URLParts {
  std::string scheme;    // lower case; empty for a reference without one
  std::string hostname;  // without port and brackets
  std::string path;      // decoded
};

std::optional<URLParts> parseURL(std::string_view s) {
  if (std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return std::nullopt;
  URLParts u;
  std::string_view rest = s;
  if (auto frag = rest.find('#'); frag != std::string_view::npos) rest = rest.substr(0, frag);
  size_t i = 0;
  while (i < rest.size() &&
         (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.'))
    ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return std::nullopt;  // missing protocol scheme
    if (std::isalpha(static_cast<unsigned char>(rest[0]))) {
      u.scheme = toLower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (hasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (hasPrefix(authority, "[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty() && after[0] != ':') return std::nullopt;
      if (!after.empty()) port = after.substr(1);
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    auto h = http::pathUnescape(host);
    if (!h) return std::nullopt;
    u.hostname = *h;
  }
  auto p = http::pathUnescape(rest);
  if (!p) return std::nullopt;
  u.path = *p;
  return u;
}

// isLoopback is given a host:port text: an IPv6 host goes in brackets, and port 0 is added.
bool loopbackHost(const std::string& host) {
  return isLoopback(host.find(':') != std::string::npos ? "[" + host + "]:0" : host + ":0");
}

}  // namespace

// With an issuer: the client id and secret are required, the issuer must be an absolute http(s)
// URL, plain http is allowed only for loopback, and a redirect URL must have a host and end in
// /api/oidc/callback. The default role must be valid, and provisioning with "sub" as the username
// claim is refused. A client id without an issuer fails, and with neither option set the check
// succeeds.
Status validateOIDCFlags(const Options& o) {
  const bool issuer = !o.oidcIssuer.empty();
  if (issuer && o.oidcClientID.empty()) return Status::failure("--oidc-issuer needs --oidc-client-id");
  if (issuer) {
    if (o.oidcClientSecret.empty())
      return Status::failure("single sign-on needs --oidc-client-secret-file (or --oidc-client-secret)");
    auto u = parseURL(o.oidcIssuer);
    if (!u || u->hostname.empty() || (u->scheme != "https" && u->scheme != "http"))
      return Status::failure("--oidc-issuer must be an absolute http(s) URL");
    // The client secret and the codes travel to the issuer: in the clear
    // only over the loopback interface.
    if (u->scheme == "http" && !loopbackHost(u->hostname))
      return Status::failure("--oidc-issuer must use https unless it names a loopback address");
    if (!o.oidcRedirectURL.empty()) {
      auto red = parseURL(o.oidcRedirectURL);
      if (!red || red->hostname.empty() || !hasSuffix(red->path, "/api/oidc/callback"))
        return Status::failure("--oidc-redirect-url must be a full URL ending in /api/oidc/callback");
    }
    if (!Role(o.oidcDefaultRole).Valid())
      return Status::failure("--oidc-default-role must be viewer, operator or admin");
    if (o.oidcProvision && o.oidcUsernameClaim == "sub")
      return Status::failure(
          "--oidc-provision with --oidc-username-claim=sub would name accounts after UUIDs; use a readable claim, "
          "or --oidc-provision=false");
  }
  if (!issuer && !o.oidcClientID.empty()) return Status::failure("--oidc-client-id needs --oidc-issuer");
  return Status::success();
}

// ---------------------------------------------------------------------------
// The account handlers' hooks

SingleSignOnHooks singleSignOnHooks(std::shared_ptr<oidc::SingleSignOn> sso) {
  // The first hook is true only when single sign-on is configured and ready, and it may run
  // discovery. The second builds the logout URL for a session. Both capture the shared_ptr, so the
  // SingleSignOn lives as long as the hooks.
  return SingleSignOnHooks{
      [sso] { return oidcConfigured(sso->options()) && sso->ready(); },
      [sso](const Session& s) { return oidc::logoutURL(*sso, s); },
  };
}

}  // namespace qb
