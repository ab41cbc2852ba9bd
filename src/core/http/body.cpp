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

Result<json> readJSONBody(std::string_view body) {
  json doc;
  if (auto fault = parseJSONBounded(body, doc)) return Result<json>::failure(std::move(*fault));
  return doc;
}

}  // namespace qb
