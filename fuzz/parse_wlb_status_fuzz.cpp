// libFuzzer target: the load-balancing daemon's status text, alone and as
// parseWLB reads it for a configured wan node, down to its JSON form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json.hpp"
#include "views/wan_balance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qb::toJSON(qb::json(qb::views::parseWLBStatus(text)));
  static const qb::json wan = {{"rule", {{"10", {{"interface", {{"eth0", qb::json::object()}}}}}}}};
  (void)qb::toJSON(qb::ordered_json(qb::views::parseWLB(qb::views::cfgMap(wan), text, text)));
  return 0;
}
