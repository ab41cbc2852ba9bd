// The agent's route table: every route of the agent with its method,
// pattern, level and placement, each bound to its handler, inside the
// middleware chain. routeTable() is the one way to build it; the daemon
// calls it once at start-up and tests call it with parts of their own.
//
// Building the table is done on one thread before serving; the table it
// returns may then be called from any thread at once (its handlers and
// placer are the server's to run).
//
//   RouteSet table = routeTable(RouteDeps{
//       .gate = roleGate(store, o.adminToken),
//       .client = client, .history = history, .store = store,
//       .staging = staging, .options = options});
#pragma once

#include <functional>
#include <memory>

#include "core/http/gate.hpp"
#include "core/http/http.hpp"

namespace qb {

class Fleet;
class limiter;
class Metrics;
struct Options;
class PasswordHasher;
class Reconciler;
class RouterWrites;
class StagingArea;
class Store;
class VyOSClient;
namespace views {
class History;
}
namespace oidc {
class SingleSignOn;
}

// What the route table's handlers work with, made once by the daemon (or a
// test) and held by the table for its life. Filled by name; every part has
// a default, so a part left out is null (or empty), which the comment of
// each part explains.
struct RouteDeps {
  // Wraps each protected route in the check of its level; the daemon's is
  // roleGate over the store and --admin-token. Empty: the protected routes
  // are left out of the table (and so get the router's own 404/405 answers).
  GateFactory gate = nullptr;
  std::shared_ptr<VyOSClient> client = nullptr;       // the managed router; required
  std::shared_ptr<views::History> history = nullptr;  // the interface-rate history; required
  std::shared_ptr<const Fleet> fleet = nullptr;       // null without --fleet-config
  // The state store; null: the routes that need one fail as without an open
  // store (a 500 from the panic recovery, 401 from the gate, zero account
  // gauges).
  std::shared_ptr<Store> store = nullptr;
  std::shared_ptr<StagingArea> staging = nullptr;    // the staged operations; required
  std::shared_ptr<const Options> options = nullptr;  // the option values; required
  // The single sign-on caches; null: fresh ones over the option values.
  std::shared_ptr<oidc::SingleSignOn> sso = nullptr;
  // The reconcile loop that GET /api/drift and /metrics report on; null: a
  // disabled one, as without --reconcile-file.
  std::shared_ptr<const Reconciler> reconcile = nullptr;
  // The router writes in flight of the table's handlers, which the shutdown
  // records when the router has not answered them in time; null: the table
  // keeps its own, which no shutdown reads.
  std::shared_ptr<RouterWrites> writes = nullptr;
  // The login limiter of the table's password logins, password changes and
  // single sign-on callbacks; null: the table makes its own.
  std::shared_ptr<limiter> logins = nullptr;
  // The registry that /metrics shows and single sign-on counts into (the
  // daemon's, which its gate, middleware and router clients share); null: the
  // table keeps its own.
  std::shared_ptr<Metrics> metrics = nullptr;
  // The hasher of every password that the table's handlers set or check
  // (logins, password changes, accounts made or changed); the daemon's has
  // the agent's fixed cost. Null: the table makes one with that cost.
  std::shared_ptr<const PasswordHasher> hasher = nullptr;
};

// The request handler and the placer of the server.
struct RouteSet {
  http::Handler handler;
  http::Placer placer;
};

// Builds the agent's request handler: every route of the agent on one
// router, each protected one behind deps.gate, inside the middleware chain
// (observation innermost, then the security headers, then the panic
// recovery outermost). The placer tells the server where to run each
// request: Router for routes that call the router, Inline for those that
// never block, Local otherwise (and Inline for the router's own answers).
// Logs "serving UI" when --ui-dir is set. The handlers read the options of
// deps, never the process's. Throws std::invalid_argument when deps lack a
// required part.
RouteSet routeTable(const RouteDeps& deps);

// GET /health (public).
void handleHealth(http::ResponseWriter& w, http::Request& r);

}  // namespace qb
