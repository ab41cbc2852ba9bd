// The agent's route table.
#pragma once

#include <functional>

#include "core/http/gate.hpp"
#include "core/http/http.hpp"

namespace qb {

// Builds the request router with every route of the agent, each protected
// one behind gate(level, handler). Without a gate the protected routes are
// left out of the table (and so get the router's own 404/405 answers). Logs
// "serving UI" when --ui-dir is set.
http::Handler routes(GateFactory gate);

// The same table with where the server is to run each route (the server's
// placer): Router for routes that call the router, Inline for those that
// never block, Local otherwise.
struct RouteSet {
  http::Handler handler;
  http::Placer placer;
};
RouteSet routeTable(GateFactory gate);

// GET /health (public).
void handleHealth(http::ResponseWriter& w, http::Request& r);

}  // namespace qb
