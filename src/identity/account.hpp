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
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"

namespace qb {

// ---------------------------------------------------------------------------
// Request bodies

// Reads a request body as one JSON object, field by field, the way the
// agent's handlers decode their bodies: through the one body reader
// (readJSONBody: depth limit, linear time, a repeated member's last value),
// a member names a field exactly or else without regard to ASCII case,
// unknown members are ignored, a null member counts as absent, and a body
// of JSON null is an empty object.
// The first fault (a body that is not JSON, not an object, or a member of the
// wrong type) is kept in error(); the getters of other fields go on working,
// so a caller that ignores faults still gets every well-typed field.
class BodyReader {
 public:
  // emptyIsObject: a body of nothing but white space reads as {} instead of
  // being a fault.
  explicit BodyReader(std::string_view body, bool emptyIsObject = false);

  bool ok() const { return error_.empty(); }
  // The reader's description of the first fault; empty when none.
  const std::string& error() const { return error_; }
  const json& value() const { return value_; }

  // nullopt when the field is absent or null, or holds another type (which
  // is then a fault).
  std::optional<std::string> text(std::string_view field);
  std::optional<int64_t> integer(std::string_view field);
  std::optional<bool> boolean(std::string_view field);

 private:
  const json* member(std::string_view field) const;
  void fault(std::string text);

  json value_ = json::object();
  std::string error_;
};

// ---------------------------------------------------------------------------
// The session cookie

inline constexpr const char* kTOTPIssuer = "Quillbrace";

// Whether the browser reached the agent over HTTPS: the agent serves TLS
// (--tls-cert), the request came over TLS, or, with --trust-proxy, the first
// element of "X-Forwarded-Proto" is "https".
bool requestIsHTTPS(const http::Request& r);

// Adds the "quillbrace_session" cookie of the session: Path "/", Expires at
// the session's expiry, HttpOnly, SameSite Strict, and Secure over HTTPS.
void setSessionCookie(http::ResponseWriter& w, const http::Request& r, const Session& s);

// Adds the cookie that makes the browser forget its session.
void clearSessionCookie(http::ResponseWriter& w);

// ---------------------------------------------------------------------------
// Single sign-on

// Single sign-on registers itself here when it is built in. Without it the
// status answer offers no provider as ready and logout adds no logout
// address.
struct SingleSignOnHooks {
  std::function<bool()> ready;                             // can sign-in be offered now
  std::function<std::string(const Session&)> logoutURL;    // the provider's end-session address, or ""
};
void setSingleSignOnHooks(SingleSignOnHooks hooks);

// ---------------------------------------------------------------------------
// Handlers (the process's store; the principal from the role gate)

// GET /api/auth/status (public).
void handleAuthStatus(http::ResponseWriter& w, http::Request& r);
// POST /api/auth/login (public): password, then the TOTP step; consults the
// login limiter. A request that the browser marks "Sec-Fetch-Site:
// cross-site" is refused with 403.
void handleLogin(http::ResponseWriter& w, http::Request& r);
// Test seam: runs in every login after its credentials were checked and
// before its session is made (nullptr: nothing).
void setLoginCheckHookForTest(std::function<void()> hook);
// POST /api/auth/logout.
void handleLogout(http::ResponseWriter& w, http::Request& r);
// GET /api/auth/me.
void handleMe(http::ResponseWriter& w, http::Request& r);
// POST /api/auth/password.
void handleChangePassword(http::ResponseWriter& w, http::Request& r);
// POST /api/auth/totp/begin, /confirm and /disable.
void handleTOTPBegin(http::ResponseWriter& w, http::Request& r);
void handleTOTPConfirm(http::ResponseWriter& w, http::Request& r);
void handleTOTPDisable(http::ResponseWriter& w, http::Request& r);
// GET /api/auth/sessions.
void handleSessions(http::ResponseWriter& w, http::Request& r);
// DELETE /api/auth/sessions/{id}.
void handleRevokeSession(http::ResponseWriter& w, http::Request& r);

}  // namespace qb
