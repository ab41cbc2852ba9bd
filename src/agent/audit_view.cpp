#include "agent/audit_view.hpp"

#include <limits>

#include "core/http/httputil.hpp"
#include "core/state/store.hpp"
#include "core/base/numbers.hpp"
#include "views/secrets.hpp"

namespace qb {

int64_t parseAuditLimit(std::optional<std::string_view> value) {
  constexpr int64_t kDefault = 300;
  if (!value) return kDefault;
  return parseLeadingInt(*value).value_or(kDefault);
}

void handleAudit(Store& store, http::ResponseWriter& w, http::Request& r) {
  auto limit = r.queryParam("limit");
  auto entries = store.RecentAudit(parseAuditLimit(limit ? std::optional<std::string_view>(*limit) : std::nullopt));
  // The stored entries keep their command lines as they were; callers below
  // admin see the values of secret leaves masked.
  const bool secrets = views::callerSeesSecrets(r);
  ordered_json list = ordered_json::array();
  for (auto& e : entries) {
    if (!secrets) e.commands = views::maskCommandLines(std::move(e.commands));
    list.push_back(ordered_json(e));
  }
  writeJSON(w, list);
}

}  // namespace qb
