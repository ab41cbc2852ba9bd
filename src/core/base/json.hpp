// JSON output in the agent's wire form: "<", ">", "&", U+2028 and U+2029
// escaped, invalid UTF-8 replaced by U+FFFD, numbers in their shortest form
// (1500, 0.25, 1e+21), objects in the order the value holds them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/errors.hpp"

namespace qb {

using json = nlohmann::json;                  // free-form objects: keys ascending
using ordered_json = nlohmann::ordered_json;  // typed records: declared order

// The writers keep their own stack of open containers: no nesting depth
// can exhaust the thread's stack.
// Compact form, no trailing newline.
std::string toJSON(const json& v);
std::string toJSON(const ordered_json& v);
// Indented by two spaces per level (the state file's form), no trailing newline.
std::string toJSONIndent(const json& v);
std::string toJSONIndent(const ordered_json& v);

// The fault text of a JSON library exception, without the library's
// "[json.exception.<name>.<id>] " prefix.
std::string jsonFaultText(const std::exception& e);

// The one bounded JSON reader: request bodies and router answers come
// through it. It reads in one pass, in time linear in the text, refuses
// arrays and objects nested deeper than kMaxJSONDepth before it builds
// anything that deep, and keeps object members in the sorted map of json
// (logarithmic lookup); a member repeated in one object takes the value of
// its last appearance. The tree, or the reader's description of the fault
// ("syntax error while parsing value - ...", "nesting deeper than 512
// levels at byte N"). Never throws for bad input.
inline constexpr size_t kMaxJSONDepth = 512;
Result<json> parseJSONBounded(std::string_view text);

// How much a reader may build of one text besides its depth: values (every
// scalar, list and object counts one) and the memory they take by the
// reader's estimate (each value's slot, the heap of containers, strings and
// object members, long texts and names by their length). A text over either
// bound is refused when the value that crosses it is read, before the tree
// grows further: "more than 1000000 values at byte N", "values taking more
// than 32 MiB at byte N" (for those bounds; N: the bytes read so far).
struct JSONBuildLimits {
  size_t values = SIZE_MAX;
  size_t bytes = SIZE_MAX;
};
Result<json> parseJSONBounded(std::string_view text, const JSONBuildLimits& limits);

// The members of a top-level object whose names are among names (exactly,
// or else without regard to ASCII case), read in one pass over the text
// without building anything of the other members, which are checked for
// syntax and depth only. A list or object in a kept member keeps only its
// kind (an empty list or object), so that a reader of scalar fields can
// name what it found. The members that match, a repeated one by its last
// value, in "members"; the kind of the whole text (kindOf: "an object",
// "a list", "null", ...) in "kind". The faults are parseJSONBounded's.
struct JSONPicked {
  json members = json::object();
  const char* kind = "null";
};
Result<JSONPicked> pickJSONMembers(std::string_view text, const std::vector<std::string_view>& names);

// A JSON value's kind in words, as faults name it: "null", "a boolean",
// "an integer", "a number" (a fraction), "a string", "a list", "an object".
template <class J>
const char* kindOf(const J& v) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return "a boolean";
    case J::value_t::number_integer:
    case J::value_t::number_unsigned: return "an integer";
    case J::value_t::number_float: return "a number";
    case J::value_t::string: return "a string";
    case J::value_t::array: return "a list";
    case J::value_t::object: return "an object";
    default: return "a value";
  }
}

// What a reader of a signed 64-bit integer names as found instead, after
// "expected an integer, found ": "a fraction" (1.5); "a number out of range"
// for a whole number beyond 64 bits (99999999999999999999, 1e20); "a number
// with an exponent or a decimal point" for a whole number the text wrote as
// 1e2 or 100.0 (the parser keeps it as a float and the text is gone, so the
// two cannot be told apart); else kindOf. Only the integer readers use it.
template <class J>
const char* kindForInteger(const J& v) {
  if (v.is_number_unsigned())
    return v.template get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? "a number out of range" : "an integer";
  if (!v.is_number_float()) return kindOf(v);
  const double d = v.template get<double>();
  if (std::trunc(d) != d) return "a fraction";
  // An integer text beyond 64 bits is kept as a float, and one just below
  // the lowest (-9223372036854775809) rounds to it: -2^63 counts as out of
  // range too.
  if (d <= -9223372036854775808.0 || d >= 9223372036854775808.0) return "a number out of range";
  return "a number with an exponent or a decimal point";
}

// Appends s as a JSON string literal.
void appendJSONString(std::string& out, std::string_view s);
// Appends a floating-point number in its shortest round-trip form.
void appendJSONFloat(std::string& out, double d);

}  // namespace qb
