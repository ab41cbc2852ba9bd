/*
 * Reads an optional sign and the leading digits, saturating at the int64 limits.
 */
#include "core/base/numbers.hpp"

#include <limits>

namespace qb {

std::optional<int64_t> parseLeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // True exactly when n * 10 + d would pass kMax; "-9223372036854775808" overflows only at its
    // last digit and saturates to the minimum, which is its exact value.
    if (n > (kMax - d) / 10) return negative ? std::numeric_limits<int64_t>::min() : kMax;
    n = n * 10 + d;
  }
  return negative ? -n : n;
}

}  // namespace qb
