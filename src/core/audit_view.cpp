/*
 * Serves the most recent audit entries as a JSON array, how many being set by the limit query
 * parameter through a lenient parser.
 */
#include "core/audit_view.hpp"

#include <limits>

#include "core/http/httputil.hpp"
#include "core/state/store.hpp"

namespace qb {

// Skips leading blanks, tabs and carriage returns and one sign, then stops at the first non-digit,
// so "12abc" gives 12. No digit at all gives the default 300.
int64_t parseAuditLimit(std::optional<std::string_view> value) {
  constexpr int64_t kDefault = 300;
  if (!value) return kDefault;
  std::string_view s = *value;
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return kDefault;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    int d = s[i] - '0';
    // Overflow saturates: a value past the int64 maximum returns that maximum, or the minimum when
    // negative.
    if (n > (kMax - d) / 10) return negative ? std::numeric_limits<int64_t>::min() : kMax;
    n = n * 10 + d;
  }
  return negative ? -n : n;
}

void handleAudit(http::ResponseWriter& w, http::Request& r) {
  auto limit = r.queryParam("limit");
  auto entries = store().RecentAudit(parseAuditLimit(limit ? std::optional<std::string_view>(*limit) : std::nullopt));
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) list.push_back(ordered_json(e));
  writeJSON(w, list);
}

}  // namespace qb
