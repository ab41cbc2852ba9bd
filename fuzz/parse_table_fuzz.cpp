// libFuzzer target: parseTable and columnsFromDashes over arbitrary text, down to its JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json.hpp"
#include "views/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rows = qb::views::parseTable(text);
  (void)qb::toJSON(qb::views::rowsJSON(rows));
  auto nl = text.find('\n');
  if (nl != std::string_view::npos) (void)qb::views::columnsFromDashes(text.substr(0, nl), text.substr(nl + 1));
  return 0;
}
