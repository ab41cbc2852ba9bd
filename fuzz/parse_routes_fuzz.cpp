// libFuzzer target: parseRoutes over arbitrary text, down to its JSON form,
// streamed and through the tree (which must agree byte for byte).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "views/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string streamed;
  for (const auto& r : qb::views::parseRoutes(text)) {
    streamed.clear();
    qb::views::appendRouteJSON(streamed, r);
    if (streamed != qb::toJSON(qb::ordered_json(r))) __builtin_trap();
  }
  return 0;
}
