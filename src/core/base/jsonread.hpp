// Readers for the records the agent keeps as JSON: members match field names
// exactly or else without regard to ASCII case, later members win, a null
// leaves the field as it was, and a value of the wrong kind fails with
// "where: expected X, found Y" (Y for an integer: kindForInteger).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace qb::jsonread {

// How a failure names the kind of a JSON value (one wording, from json.hpp).
using qb::kindForInteger;
using qb::kindOf;

// Throws "where: expected want, found <found>" (without "where: " when where
// is empty).
[[noreturn]] inline void wrongKindFound(std::string_view where, std::string_view want, std::string_view found) {
  std::string msg;
  if (!where.empty()) {
    msg = where;
    msg += ": ";
  }
  msg += "expected ";
  msg += want;
  msg += ", found ";
  msg += found;
  throw std::runtime_error(msg);
}

// Throws "where: expected want, found <kind of v>".
template <class J>
[[noreturn]] void wrongKind(std::string_view where, std::string_view want, const J& v) {
  wrongKindFound(where, want, kindOf(v));
}

template <class J>
void readInt(const J& v, std::string_view where, int64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.template get<int64_t>();
  } else if (v.is_number_unsigned() &&
             v.template get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.template get<uint64_t>());
  } else {
    wrongKindFound(where, "an integer", kindForInteger(v));
  }
}

template <class J>
void readBool(const J& v, std::string_view where, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) wrongKind(where, "a boolean", v);
  out = v.template get<bool>();
}

template <class J>
void readString(const J& v, std::string_view where, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongKind(where, "a string", v);
  out = v.template get<std::string>();
}

// Walks the members of an object in their order, handing each one that names
// one of keys (exactly, or else without regard to ASCII case) to f with the
// key's index, the member's name and its value; later members win. A null is
// no members; anything else that is not an object fails with where.
template <class J, class Key, size_t N, class F>
void eachField(const J& j, std::string_view where, const std::array<Key, N>& keys, F&& f) {
  if (j.is_null()) return;
  if (!j.is_object()) wrongKind(where, "an object", j);
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    size_t found = N;
    for (size_t i = 0; i < N; ++i)
      if (k == keys[i]) found = i;
    for (size_t i = 0; found == N && i < N; ++i)
      if (asciiEqualFold(k, keys[i])) found = i;
    if (found < N) f(found, std::string_view(k), it.value());
  }
}

}  // namespace qb::jsonread
