// libFuzzer target: the configuration tree readers over any JSON document,
// walked to a few levels.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/base/json.hpp"
#include "views/wan.hpp"

namespace {

// Every reader runs on each value and its result is dropped; walk then recurses into each key
// cfgKeys reports, trapping if cfgHas denies one or if the key count differs from the size of the
// node's value.
void walk(const qb::json& value, int depth) {
  using namespace qb::views;
  (void)cfgStrings(value);
  (void)cfgLeaf(value);
  (void)cfgInt(value, 7);
  (void)orDefault(cfgLeaf(value), "x");
  CfgNode node = cfgMap(value);
  auto keys = cfgKeys(node);
  if (depth == 0) return;
  for (auto& k : keys) {
    if (!cfgHas(node, k)) __builtin_trap();
    walk(node[k], depth - 1);
  }
  if (!node.none() && keys.size() != node.value()->size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // With the third argument false, bad JSON yields a discarded value instead of an exception.
  auto doc = qb::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  walk(doc, 4);
  return 0;
}
