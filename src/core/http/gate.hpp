// The levels of the route table and the shape of the role gate that guards
// them. The gate itself is identity's; the table is the agent's. A gated
// route is its handler (the gate around the route) and the gate's check,
// which takes part in the admission phase (admission.hpp).
#pragma once

#include <functional>
#include <utility>

#include "core/http/admission.hpp"
#include "core/http/http.hpp"

namespace qb {

// The minimum role of a route. Public routes get no gate.
enum class Level { Public, Viewer, Operator, Admin };

// A route as the gate gives it back: the handler behind the gate, and the
// check that the admission phase asks before the chain runs.
struct GatedRoute {
  // A handler without a check: its placement decides alone.
  GatedRoute(http::Handler h) : handler(std::move(h)) {}  // NOLINT: a plain handler is a route
  GatedRoute(http::Handler h, http::GateCheck c) : handler(std::move(h)), check(std::move(c)) {}
  http::Handler handler;
  http::GateCheck check;  // empty: none
};

// Wraps a protected route's handler in the role gate for its level.
using GateFactory = std::function<GatedRoute(Level, http::Handler)>;

}  // namespace qb
