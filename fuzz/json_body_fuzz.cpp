// libFuzzer target: the bounded JSON body reader. Whatever it accepts must
// print and read back to the same value; whatever it refuses gets a fault
// text, never an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json.hpp"
#include "core/http/body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = qb::readJSONBody(text);

  auto direct = qb::parseJSONBounded(text);
  if (direct.ok() != body.ok()) __builtin_trap();  // the two readers disagree
  if (!body.ok()) {
    if (direct.error().empty()) __builtin_trap();
    return 0;
  }
  const qb::json& value = body.value();
  if (value != direct.value()) __builtin_trap();
  const std::string printed = value.dump(-1, ' ', false, qb::json::error_handler_t::replace);
  auto again = qb::readJSONBody(printed);
  if (!again.ok() || again.value() != value) __builtin_trap();
  return 0;
}
