// The agent's route table.
#pragma once

#include "core/http.hpp"

namespace qb {

// Builds the request router with every route of the agent.
http::Handler routes();

}  // namespace qb
