// The agent's route table.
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
// test) and held by the routes that use it for the life of the table.
struct RouteDeps {
  std::shared_ptr<VyOSClient> client;       // the managed router; required
  std::shared_ptr<views::History> history;  // the interface-rate history; required
  std::shared_ptr<const Fleet> fleet;       // null without --fleet-config
  // The state store; null: the routes that need one fail as without an open
  // store (a 500 from the panic recovery, 401 from the gate, zero account
  // gauges).
  std::shared_ptr<Store> store;
  std::shared_ptr<StagingArea> staging;    // the staged operations; required
  std::shared_ptr<const Options> options;  // the option values; required
  // The single sign-on caches, last so that the others keep their places;
  // null: fresh ones over the option values.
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
};

// Builds the request router with every route of the agent, each protected
// one behind gate(level, handler). Without a gate the protected routes are
// left out of the table (and so get the router's own 404/405 answers). Logs
// "serving UI" when --ui-dir is set. The handlers read the options of deps,
// never the process's. Throws std::invalid_argument when deps
// lack a required part.
http::Handler routes(GateFactory gate, const RouteDeps& deps);

// The same table with where the server is to run each route (the server's
// placer): Router for routes that call the router, Inline for those that
// never block, Local otherwise.
struct RouteSet {
  http::Handler handler;
  http::Placer placer;
};
RouteSet routeTable(GateFactory gate, const RouteDeps& deps);

// GET /health (public).
void handleHealth(http::ResponseWriter& w, http::Request& r);

}  // namespace qb
