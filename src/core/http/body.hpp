// The one reader of JSON request bodies. Every handler that takes a JSON
// body parses it here, so the rules for what a body may be (and the limits
// on it) live in one place. Handlers then read members from the tree with
// their own typed readers.
//
// Pure function, safe from any thread. Includes only base.
#pragma once

#include <string_view>

#include "core/base/errors.hpp"
#include "core/base/json.hpp"

namespace qb {

// The whole body as one JSON value, read by the bounded reader (nesting up
// to 512 levels, linear time, a repeated member's last value wins), or the
// reader's fault ("syntax error while parsing value - ...", "nesting deeper
// than 512 levels at byte N"). An empty body is a fault; callers that accept
// no body test for that first.
Result<json> readJSONBody(std::string_view body);

// The fault text of a JSON library exception, without its prefix.
std::string jsonFaultText(const std::exception& e);

}  // namespace qb
