// GET /api/audit: the newest audit entries first.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/http/http.hpp"

namespace qb {

class Store;

// The "limit" query value: a decimal integer read from its start (leading
// blanks, an optional sign, digits; the rest ignored); 300 when absent or
// when it does not begin with a number. Values beyond the integer range
// saturate.
int64_t parseAuditLimit(std::optional<std::string_view> value);

void handleAudit(Store& store, http::ResponseWriter& w, http::Request& r);

}  // namespace qb
