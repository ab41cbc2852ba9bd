// Signing in and out, the session cookie, and what signed-in people do with
// their own account: who am I, password change, the TOTP second factor and
// the list of browser sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.hpp"
#include "core/base/json.hpp"
#include "core/http/body.hpp"
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"

namespace qb {

struct Options;
class limiter;

// ---------------------------------------------------------------------------
// The session cookie

inline constexpr const char* kTOTPIssuer = "Quillbrace";

// Whether the browser reached the agent over HTTPS: the agent serves TLS
// (--tls-cert), the request came over TLS, or, with --trust-proxy, the first
// element of "X-Forwarded-Proto" is "https".
bool requestIsHTTPS(const Options& o, const http::Request& r);

// Adds the "quillbrace_session" cookie of the session: Path "/", Expires at
// the session's expiry, HttpOnly, SameSite Strict, and Secure over HTTPS.
void setSessionCookie(const Options& o, http::ResponseWriter& w, const http::Request& r, const Session& s);

// Adds the cookie that makes the browser forget its session.
void clearSessionCookie(http::ResponseWriter& w);

// ---------------------------------------------------------------------------
// Single sign-on

// What the account handlers ask of single sign-on; the route table makes it
// from its own sign-on (oidc.hpp). Empty: the status answer offers no
// provider as ready and logout adds no logout address.
struct SingleSignOnHooks {
  std::function<bool()> ready;                           // can sign-in be offered now
  std::function<std::string(const Session&)> logoutURL;  // the provider's end-session address, or ""
};

// ---------------------------------------------------------------------------
// Handlers (the option values, store, password hasher and sign-on hooks the
// route table gives them; the principal from the role gate)

// GET /api/auth/status (public).
void handleAuthStatus(const Options& o, const SingleSignOnHooks& sso, Store& store, http::ResponseWriter& w,
                      http::Request& r);
// POST /api/auth/login (public): password, then the TOTP step; consults the
// login limiter given (the route table's) and checks the password with the
// hasher given, which hashes once for a name that has no account too. A
// request that the browser marks "Sec-Fetch-Site: cross-site" is refused
// with 403.
void handleLogin(const Options& o, limiter& logins, const PasswordHasher& hasher, Store& store, http::ResponseWriter& w,
                 http::Request& r);
// Test seam: runs in every login after its credentials were checked and
// before its session is made (nullptr: nothing).
void setLoginCheckHookForTest(std::function<void()> hook);
// POST /api/auth/logout.
void handleLogout(const SingleSignOnHooks& sso, Store& store, http::ResponseWriter& w, http::Request& r);
// GET /api/auth/me.
void handleMe(Store& store, http::ResponseWriter& w, http::Request& r);
// POST /api/auth/password (the generated first-administrator password file
// of --initial-admin in --data-dir goes with its first change); the check of
// the current password counts against the login limiter given; both
// passwords are hashed with the hasher given.
void handleChangePassword(const Options& o, limiter& logins, const PasswordHasher& hasher, Store& store,
                          http::ResponseWriter& w, http::Request& r);
// POST /api/auth/totp/begin, /confirm and /disable.
void handleTOTPBegin(Store& store, http::ResponseWriter& w, http::Request& r);
void handleTOTPConfirm(Store& store, http::ResponseWriter& w, http::Request& r);
void handleTOTPDisable(Store& store, http::ResponseWriter& w, http::Request& r);
// GET /api/auth/sessions.
void handleSessions(Store& store, http::ResponseWriter& w, http::Request& r);
// DELETE /api/auth/sessions/{id}.
void handleRevokeSession(Store& store, http::ResponseWriter& w, http::Request& r);

}  // namespace qb
