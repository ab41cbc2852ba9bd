// Request authentication, the role gate around protected routes and the audit
// helpers that record the caller of a request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/audit.hpp"
#include "core/metrics.hpp"
#include "core/http/gate.hpp"
#include "identity/limiter.hpp"
#include "identity/lookups.hpp"
#include "identity/passwords.hpp"
#include "core/state/records.hpp"

namespace qb {

inline constexpr const char* kSessionCookie = "quillbrace_session";
inline constexpr const char* kCSRFHeader = "X-Quillbrace-CSRF";

// Constant-time equality of two secrets: false at once when the lengths
// differ, else the OR of all byte XORs with no early exit.
bool safeCompare(std::string_view a, std::string_view b);

// True for every method but GET, HEAD and OPTIONS (exact, upper case).
bool isMutation(std::string_view method);

// Whether the request's "Origin" is absent (or empty) or names the agent as
// the request reached it: the same scheme (https when https holds), the same
// host ignoring letter case and the same port, an absent one being the
// scheme's default (RFC 6454 origins). "null", another scheme or an Origin
// that is not a bare origin ("https://host[:port]") names another site.
bool originIsOwn(const http::Request& r, bool https);

// The presented bearer secret: what follows "Bearer " in the first
// Authorization field when it has that scheme (possibly empty), else the
// first "token" query value. nullopt when the request carries neither; an
// empty secret of the Bearer scheme is "" and shadows the query.
std::optional<std::string> bearerToken(const http::Request& r);

// Authenticates a request against the store: the session cookie (with the
// CSRF header on mutations), else a bearer API token, else the break-glass
// token (--admin-token; empty: none). The error is the failure text for the
// 401 answer. Sessions and tokens expire by now.
struct AuthResult {
  std::optional<Principal> principal;
  std::string error;
};
AuthResult authenticate(Store& store, std::string_view breakGlass, const http::Request& r,
                        RecordTime now = RecordTime::now());

// Records the use of a token at now, at most once a minute per token as the
// copy's "last_used" shows.
void touchToken(Store& store, const APIToken& token, RecordTime now = RecordTime::now());

// What the gate takes as the present at each request: the system clock, or
// one that a test moves forward instead of waiting.
using RecordClock = std::function<RecordTime()>;

// How a gate counts its refusals: at most kDeniedPerMinute per principal
// and minute reach the audit log (the limiter), the others are counted in
// the metrics. One gate factory makes one and shares it with its routes.
inline constexpr int kDeniedPerMinute = 30;
struct RefusalCounting {
  std::shared_ptr<limiter> audited;  // never null
  std::shared_ptr<Metrics> metrics;  // never null
};
// Over the metrics given (null: a registry of its own), with a fresh
// limiter whose reaper ends with the last holder.
std::shared_ptr<const RefusalCounting> refusalCounting(std::shared_ptr<Metrics> metrics = nullptr);

// The role gate over a store and the break-glass token, and its check for
// the admission phase (core/http/admission.hpp). The check authenticates
// without any side effect (no store write, no audit, no metrics), leaves
// what it found on the request and says what the gate will do: refuse here
// (401: no caller, a wrong or expired secret), refuse on a worker (403 for
// a role below minimum, audited in the store at most 30 times a minute
// per caller, else counted), let pass on a worker (an API token
// whose use is to be recorded) or let pass. The handler uses what the check
// found (authenticating itself when no check ran for the request), records
// the token's use, answers 401 or 403 or runs next with the Principal in
// the request context. The store must outlive both.
// The gate holds its refusal counting (null: one of its own).
GatedRoute gateByRole(Store& store, std::string breakGlass, Role minimum, http::Handler next,
                      RecordClock clock = RecordTime::now, std::shared_ptr<const RefusalCounting> refusals = nullptr);
// The gate's handler alone, for a chain that runs without the admission
// phase.
http::Handler requireRole(Store& store, std::string breakGlass, Role minimum, http::Handler next,
                          RecordClock clock = RecordTime::now,
                          std::shared_ptr<const RefusalCounting> refusals = nullptr);

// The minimum role of a route level (Public has none: the empty role).
Role roleOfLevel(Level level);
// The gate factory of the route table: every protected route behind the
// role gate of its level over the store given (null: every protected route
// answers 401 as without a store) and the break-glass token, its refusals
// counted in the metrics given (null: a registry of the gate's own).
GateFactory roleGate(std::shared_ptr<Store> store, std::string breakGlass = {},
                     std::shared_ptr<Metrics> metrics = nullptr);

}  // namespace qb
