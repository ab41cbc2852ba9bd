// libFuzzer target: the bounded JSON body reader. Whatever it accepts must
// print and read back to the same value; whatever it refuses gets a fault
// text, never an exception. The reader of named fields answers as the
// reader of the whole body does, whenever the whole body is within bounds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/http/body.hpp"

namespace {

struct Fields {
  std::optional<std::string> a, b;
  std::optional<int64_t> n;
  std::optional<bool> t;
  std::string error;
  bool operator==(const Fields&) const = default;
};

Fields readFields(qb::BodyReader r) {
  Fields f;
  f.a = r.text("a");
  f.b = r.text("B");
  f.n = r.integer("n");
  f.t = r.boolean("t");
  f.error = r.error();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto body = qb::readJSONBody(text);

  auto direct = qb::parseJSONBounded(text, qb::kBodyBuildLimits);
  if (direct.ok() != body.ok()) __builtin_trap();  // the two readers disagree
  if (!body.ok()) {
    if (direct.error().empty()) __builtin_trap();
  } else {
    const qb::json& value = body.value();
    if (value != direct.value()) __builtin_trap();
    const std::string printed = value.dump(-1, ' ', false, qb::json::error_handler_t::replace);
    auto again = qb::readJSONBody(printed);
    if (!again.ok() || again.value() != value) __builtin_trap();
  }

  // Small bounds make the fuzzer meet them: a refusal names the bound, and
  // what is read within them is what the unbounded reader reads.
  auto small = qb::parseJSONBounded(text, qb::JSONBuildLimits{.values = 64, .bytes = 4096});
  auto whole = qb::parseJSONBounded(text);
  if (small.ok() && (!whole.ok() || small.value() != whole.value())) __builtin_trap();
  if (!small.ok() && small.error().empty()) __builtin_trap();

  Fields all = readFields(qb::BodyReader(text));
  Fields named = readFields(qb::BodyReader::ofFields(text, {"a", "B", "n", "t"}));
  if (whole.ok() == body.ok() && !(all == named)) __builtin_trap();
  return 0;
}
