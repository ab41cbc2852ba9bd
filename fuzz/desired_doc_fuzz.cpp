// libFuzzer target: desired-state documents, YAML and JSON alike (the first
// byte picks the road). A document is either refused with a text or read into
// a tree that holds no blank key, no control character and no blank value,
// and whose nesting stays under the cap.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/desired.hpp"

namespace {

int depthOf(const qb::json& v) {
  int d = 0;
  if (v.is_object() || v.is_array())
    for (const auto& child : v) d = std::max(d, depthOf(child) + 1);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qb::Result<qb::json> parsed = qb::parseDesiredDoc(text);
  if (!parsed.ok()) {
    if (parsed.error().empty()) __builtin_trap();
    return 0;
  }
  const qb::json& tree = *parsed;
  if (!tree.is_object() || tree.empty()) __builtin_trap();
  if (!qb::validateBlank(tree).ok() || !qb::checkDesiredWords(tree).ok()) __builtin_trap();
  if (depthOf(tree) > qb::kDesiredMaxDepth + 1) __builtin_trap();
  return 0;
}
