// libFuzzer target: splitPKISections over arbitrary text, down to its JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json.hpp"
#include "views/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qb::toJSON(qb::ordered_json(qb::views::splitPKISections(text)));
  return 0;
}
