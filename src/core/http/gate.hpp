// The levels of the route table and the shape of the role gate that guards
// them. The gate itself is identity's; the table is the agent's.
#pragma once

#include <functional>

#include "core/http/http.hpp"

namespace qb {

// The minimum role of a route. Public routes get no gate.
enum class Level { Public, Viewer, Operator, Admin };

// Wraps a protected route's handler in the role gate for its level.
using GateFactory = std::function<http::Handler(Level, http::Handler)>;

}  // namespace qb
