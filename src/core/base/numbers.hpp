// Reading numbers out of request parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb {

// A decimal integer read from the beginning of s: leading blanks skipped, an
// optional sign, then digits; whatever follows them is ignored. nullopt when
// no digit stands there. Values beyond the 64-bit range stop at its limits.
std::optional<int64_t> parseLeadingInt(std::string_view s);

}  // namespace qb
