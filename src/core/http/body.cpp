#include "core/http/body.hpp"

#include "core/base/text.hpp"

namespace qb {

std::string jsonFaultText(const std::exception& e) {
  std::string_view m = e.what();
  // The library prefixes its messages with "[json.exception.<name>.<id>] ".
  if (hasPrefix(m, "[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

Result<ordered_json> readJSONBody(std::string_view body) {
  try {
    return ordered_json::parse(body);
  } catch (const ordered_json::exception& e) {
    return Result<ordered_json>::failure(jsonFaultText(e));
  }
}

}  // namespace qb
