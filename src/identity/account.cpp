#include "identity/account.hpp"
#include "core/base/blocking.hpp"
#include "core/http/body.hpp"

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "core/http/httputil.hpp"
#include "core/options.hpp"
#include "core/http/security.hpp"
#include "core/http/spa.hpp"
#include "core/http/http_wire.hpp"
#include "core/state/store.hpp"
#include "core/base/text.hpp"
#include "core/base/thread_annotations.hpp"
#include "core/state/selfsigned.hpp"
#include "identity/admin.hpp"
#include "identity/authhttp.hpp"
#include "identity/limiter.hpp"
#include "identity/oidc.hpp"

namespace qb {

bool requestIsHTTPS(const Options& o, const http::Request& r) {
  if (!o.tlsCert.empty() || r.tls) return true;
  if (!o.trustProxy) return false;
  std::string proto = r.headers.get("X-Forwarded-Proto");
  auto first = std::string_view(proto).substr(0, proto.find(','));
  return trimSpace(first) == "https";
}

void setSessionCookie(const Options& o, http::ResponseWriter& w, const http::Request& r, const Session& s) {
  std::string c = std::string(kSessionCookie) + "=" + s.id +
                  "; Path=/; Expires=" + http::wire::formatHTTPDate(static_cast<time_t>(s.expiresAt.unixSeconds())) +
                  "; HttpOnly";
  if (requestIsHTTPS(o, r)) c += "; Secure";
  c += "; SameSite=Strict";
  w.header().add("Set-Cookie", std::move(c));
}

void clearSessionCookie(http::ResponseWriter& w) {
  w.header().add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly");
}

// ---------------------------------------------------------------------------
// Handlers

namespace {

// Hashed in place of a password when a login names no account, so that such
// a name costs the same work as a real one.
constexpr std::string_view kDummySalt = "5175696c6c62726163652d64756d6d79";

// The longest valid account name; a failed login's actor is cut to it, so
// that anonymous requests cannot grow the state file with long names.
constexpr size_t kMaxActorBytes = 64;

std::string failedActor(const std::string& username) {
  if (username.size() <= kMaxActorBytes) return username;
  // Cut at a character boundary at most kMaxActorBytes in.
  size_t cut = 0;
  for (size_t i = 0; i < username.size();) {
    size_t len;
    decodeRune(username, i, len);
    if (i + len > kMaxActorBytes) break;
    i += len;
    cut = i;
  }
  return username.substr(0, cut) + "…";
}

Mutex& loginHookMu() {
  static Mutex mu;
  return mu;
}
std::function<void()>& loginHook() QB_REQUIRES(loginHookMu()) {
  static std::function<void()> h;
  return h;
}

// Runs the test seam, if one is set, between the password check and the
// session.
void afterPasswordCheck() {
  std::function<void()> h;
  {
    MutexLock lock(loginHookMu());
    h = loginHook();
  }
  if (h) h();
}

void loginFailure(Store& store, const std::string& username, const std::string& ip, const std::string& why) {
  AuditEntry e;
  e.actor = failedActor(username);
  e.remoteIP = ip;
  e.operation = "login";
  e.success = false;
  e.error = why;
  store.Record(std::move(e));
}

void invalidCredentials(http::ResponseWriter& w) { writeStatus(w, 401, json{{"error", "invalid credentials"}}); }

void tooManyAttempts(http::ResponseWriter& w) {
  writeStatus(w, 429, json{{"error", "too many login attempts; try again shortly"}});
}

// Whether the principal may see (and revoke) a session: administrators see
// every session, everybody else their own.
bool visibleTo(const Principal& p, const Session& s) { return p.Role.AtLeast(RoleAdmin) || s.user == p.Name; }

}  // namespace

void handleAuthStatus(const Options& o, const SingleSignOnHooks& sso, Store& store, http::ResponseWriter& w,
                      http::Request&) {
  json oidc = {{"enabled", false}};
  if (oidcConfigured(o)) {
    mayBlock();  // the provider's readiness may wait for its discovery
    oidc = {{"enabled", true},
            {"label", oidcLabel(o)},
            {"issuer", o.oidcIssuer},
            {"login", "/api/oidc/login"},
            {"ready", sso.ready ? sso.ready() : false}};
  }
  writeJSON(w, json{{"configured", userCount(store) > 0},
                    {"tls", !o.tlsCert.empty()},
                    {"require_totp", settings(store).requireTOTP},
                    {"oidc", std::move(oidc)}});
}

void setLoginCheckHookForTest(std::function<void()> hook) {
  MutexLock lock(loginHookMu());
  loginHook() = std::move(hook);
}

void handleLogin(const Options& o, limiter& logins, const PasswordHasher& hasher, Store& store, http::ResponseWriter& w,
                 http::Request& r) {
  // A login form posted from another site (login CSRF) is refused: by the
  // Sec-Fetch-Site of newer browsers, and by the Origin that browsers send
  // with a cross-site POST, older ones included. Scripts send neither, and
  // proxies leave them alone.
  if (asciiEqualFold(r.headers.get("Sec-Fetch-Site"), "cross-site") || !originIsOwn(r, requestIsHTTPS(o, r))) {
    writeError(w, 403, "cross-site login refused");
    return;
  }
  // An address whose attempts are spent is answered before its body is
  // read: it costs nothing more. The limiter counts as it always has: a body
  // that does not decode is no attempt, every other request is one.
  const std::string ip = clientIP(r);
  if (logins.refuses(ip)) {
    tooManyAttempts(w);
    return;
  }
  // Only the three fields are read; nothing else of an anonymous body is built.
  auto body = BodyReader::ofFields(r.body, {"username", "password", "totp"});
  std::string username = body.text("username").value_or("");
  std::string password = body.text("password").value_or("");
  std::string totp = body.text("totp").value_or("");
  if (!body.ok()) {
    writeError(w, 400, "invalid JSON: {}", body.error());
    return;
  }

  if (!logins.allow(ip)) {
    tooManyAttempts(w);
    return;
  }

  auto user = findUser(store, username);
  if (!user) {
    (void)hasher.hash(password, kDummySalt);
    loginFailure(store, username, ip, "no such user");
    invalidCredentials(w);
    return;
  }
  if (!user->CheckPassword(hasher, password)) {
    loginFailure(store, username, ip, "bad password");
    invalidCredentials(w);
    return;
  }
  if (user->totpEnabled) {
    if (totp.empty()) {
      writeStatus(w, 401, json{{"error", "two-factor code required"}, {"totp_required", true}});
      return;
    }
    if (!verifyTOTP(user->totpSecret, totp, user->name)) {
      loginFailure(store, username, ip, "bad totp");
      invalidCredentials(w);
      return;
    }
  }

  afterPasswordCheck();
  // The account is looked up again inside the session's write: one deleted,
  // demoted or given a new password meanwhile gets no session.
  auto opened = newSession(store, *user, r, "password");
  if (!opened) {
    loginFailure(store, username, ip, "account changed during login");
    invalidCredentials(w);
    return;
  }
  const Session& s = *opened;
  // Only this attempt is taken back: failures from the same address keep
  // counting until their window ends.
  logins.takeBack(ip);
  setSessionCookie(o, w, r, s);

  AuditEntry e;
  e.actor = user->name;
  e.role = user->role.str();
  e.remoteIP = ip;
  e.operation = "login";
  e.success = true;
  store.Record(std::move(e));

  writeJSON(w, json{{"user", user->name},
                    {"role", user->role.str()},
                    {"csrf", s.csrf},
                    {"totp_enabled", user->totpEnabled},
                    {"must_change_password", user->mustChangePassword},
                    {"expires_at", s.expiresAt.format()}});
}

void handleLogout(const SingleSignOnHooks& sso, Store& store, http::ResponseWriter& w, http::Request& r) {
  Principal p = principalOf(r);
  // Signing out answers as ever when the rewrite fails: the session is gone
  // from memory at once, and the store's retry takes it out of the file.
  if (p.Session) dropSession(store, p.Session->id);
  clearSessionCookie(w);
  recordAuditFull(store, r, "logout", {}, {}, true, "");
  json answer = {{"success", true}};
  if (p.Session) {
    if (sso.logoutURL) {
      std::string url = sso.logoutURL(*p.Session);
      if (!url.empty()) answer["logout_url"] = std::move(url);
    }
  }
  writeJSON(w, answer);
}

void handleMe(Store& store, http::ResponseWriter& w, http::Request& r) {
  Principal p = principalOf(r);
  json answer = {{"user", p.Name},
                 {"role", p.Role.str()},
                 {"kind", p.Kind},
                 {"capabilities", {{"write", p.Role.AtLeast(RoleOperator)}, {"admin", p.Role.AtLeast(RoleAdmin)}}}};
  if (p.Session) {
    answer["csrf"] = p.Session->csrf;
    answer["expires_at"] = p.Session->expiresAt.format();
    answer["via"] = p.Session->provider;
  }
  if (auto u = findUser(store, p.Name)) {
    answer["totp_enabled"] = u->totpEnabled;
    answer["must_change_password"] = u->mustChangePassword;
    answer["email"] = u->email;
    answer["display_name"] = u->displayName;
    answer["oidc_subject"] = u->oidcSubject;
    answer["sso_only"] = !u->oidcSubject.empty() && u->passwordHash.empty();
  }
  writeJSON(w, answer);
}

void handleChangePassword(const Options& o, limiter& logins, const PasswordHasher& hasher, Store& store,
                          http::ResponseWriter& w, http::Request& r) {
  // A body that does not decode leaves its fields empty; the checks below
  // then refuse the request.
  BodyReader body(r.body);
  std::string current = body.text("current_password").value_or("");
  std::string next = body.text("new_password").value_or("");

  Principal p = principalOf(r);
  auto user = findUser(store, p.Name);
  if (!user) {
    writeError(w, 400, "password changes require a user session, not a token");
    return;
  }
  // The current-password check is a password guess like a login.
  const std::string ip = clientIP(r);
  if (!logins.allow(ip)) {
    tooManyAttempts(w);
    return;
  }
  if (!user->CheckPassword(hasher, current)) {
    writeError(w, 403, "current password is incorrect");
    return;
  }
  logins.takeBack(ip);
  if (Status err = validatePassword(next); !err.ok()) {
    writeError(w, 400, err.error());
    return;
  }

  // Hash before taking the store's lock: every request waits on it.
  User fresh;
  fresh.SetPassword(hasher, next);
  const std::string keep = p.Session ? p.Session->id : std::string();
  Status saved = store.Write([&](State& st) {
    for (auto& u : st.users) {
      if (u.name != user->name) continue;
      u.salt = fresh.salt;
      u.passwordHash = fresh.passwordHash;
      u.mustChangePassword = false;
    }
    std::erase_if(st.sessions,
                  [&](const Session& s) { return s.user == user->name && (keep.empty() || s.id != keep); });
  });
  if (!saved.ok()) {
    // The initial password file stays: after a restart its password would
    // be the one in force again.
    answerUnwritten(store, w, r, "change-password", {}, saved);
    return;
  }
  forgetInitialPassword(o, user->name);

  recordAuditFull(store, r, "change-password", {}, {}, true, "");
  writeJSON(w, json{{"success", true}});
}

void handleTOTPBegin(Store& store, http::ResponseWriter& w, http::Request& r) {
  Principal p = principalOf(r);
  auto user = findUser(store, p.Name);
  if (!user) {
    writeError(w, 400, "two-factor enrolment requires a user session");
    return;
  }
  std::string secret = newTOTPSecret();
  Status saved = store.Write([&](State& st) {
    for (auto& u : st.users)
      if (u.name == user->name) u.totpPending = secret;
  });
  if (!saved.ok()) {
    // Beginning an enrolment is not audited; nor is its failure.
    writeError(w, 500, "persist: {}", saved.error());
    return;
  }
  writeJSON(w, json{{"secret", secret}, {"uri", totpURI(kTOTPIssuer, p.Name + "@" + hostnameOrDefault(), secret)}});
}

void handleTOTPConfirm(Store& store, http::ResponseWriter& w, http::Request& r) {
  BodyReader body(r.body);
  std::string code = body.text("code").value_or("");

  Principal p = principalOf(r);
  auto user = findUser(store, p.Name);
  if (!user || user->totpPending.empty()) {
    writeError(w, 400, "start enrolment first");
    return;
  }
  const std::string pending = user->totpPending;
  if (!verifyTOTP(pending, code, user->name)) {
    writeError(w, 400, "that code did not match — check the clock on your device");
    return;
  }
  // Only the secret whose code was checked is switched on: a second
  // enrolment begun meanwhile has replaced it and needs its own code.
  bool enabled = false;
  Status saved = store.Write([&](State& st) {
    for (auto& u : st.users) {
      if (u.name != user->name || u.totpPending != pending) continue;
      u.totpSecret = u.totpPending;
      u.totpPending.clear();
      u.totpEnabled = true;
      enabled = true;
    }
  });
  if (!enabled) {
    writeError(w, 400, "that code did not match — check the clock on your device");
    return;
  }
  if (!saved.ok()) {
    answerUnwritten(store, w, r, "totp-enable", {}, saved);
    return;
  }
  recordAuditFull(store, r, "totp-enable", {}, {}, true, "");
  writeJSON(w, json{{"success", true}});
}

void handleTOTPDisable(Store& store, http::ResponseWriter& w, http::Request& r) {
  if (settings(store).requireTOTP) {
    writeError(w, 403, "two-factor is required by policy and cannot be disabled");
    return;
  }
  Principal p = principalOf(r);
  Status saved = store.Write([&](State& st) {
    for (auto& u : st.users) {
      if (u.name != p.Name) continue;
      u.totpEnabled = false;
      u.totpSecret.clear();
      u.totpPending.clear();
    }
  });
  if (!saved.ok()) {
    answerUnwritten(store, w, r, "totp-disable", {}, saved);
    return;
  }
  recordAuditFull(store, r, "totp-disable", {}, {}, true, "");
  writeJSON(w, json{{"success", true}});
}

void handleSessions(Store& store, http::ResponseWriter& w, http::Request& r) {
  Principal p = principalOf(r);
  auto list = store.Read([&](const State& st) {
    ordered_json out = ordered_json::array();
    for (const auto& s : st.sessions) {
      if (!visibleTo(p, s)) continue;
      ordered_json v = ordered_json::object();
      v["id"] = s.id.substr(0, 12);
      v["user"] = s.user;
      v["role"] = s.role.str();
      v["remote_ip"] = s.remoteIP;
      v["user_agent"] = s.userAgent;
      v["created_at"] = s.createdAt.format();
      v["expires_at"] = s.expiresAt.format();
      v["current"] = p.Session && p.Session->id == s.id;
      if (!s.provider.empty()) v["provider"] = s.provider;
      out.push_back(std::move(v));
    }
    return out;
  });
  writeJSON(w, list);
}

void handleRevokeSession(Store& store, http::ResponseWriter& w, http::Request& r) {
  Principal p = principalOf(r);
  const std::string prefix = r.pathValue("id");
  size_t removed = 0;
  Status saved;
  if (!prefix.empty())
    saved = store.Write([&](State& st) {
      removed = std::erase_if(st.sessions,
                              [&](const Session& s) { return hasPrefix(s.id, prefix) && visibleTo(p, s); });
    });
  if (removed == 0) {
    writeError(w, 404, "no such session");
    return;
  }
  if (!saved.ok()) {
    answerUnwritten(store, w, r, "revoke-session", {}, saved);
    return;
  }
  recordAuditFull(store, r, "revoke-session", {}, {}, true, "");
  writeJSON(w, json{{"revoked", removed}});
}

}  // namespace qb
