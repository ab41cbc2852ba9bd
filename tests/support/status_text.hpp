// The error text of a Status or a Result in a form that tests compare and
// print: the text, or "" for success (so a success where a failure was
// expected shows as an empty text rather than a crash).
#pragma once

#include <string>

#include "core/base/errors.hpp"

namespace qbtest {

inline std::string errorText(const qb::Status& st) { return st.ok() ? std::string() : st.error(); }

template <class T>
std::string errorText(const qb::Result<T>& r) {
  return r.ok() ? std::string() : r.error();
}

}  // namespace qbtest
