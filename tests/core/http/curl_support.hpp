// libcurl write and header callbacks for the server tests: the body into a
// std::string, the header fields into http::Headers.
#pragma once

#include <string>
#include <string_view>

#include "core/base/text.hpp"
#include "core/http/http.hpp"

namespace qbtest {

inline size_t collectBody(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// A status line starts a new answer (after 100 Continue): the fields
// collected so far are dropped.
inline size_t collectHeader(char* p, size_t s, size_t n, void* out) {
  std::string_view line(p, s * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    static_cast<qb::http::Headers*>(out)->add(std::string(line.substr(0, colon)),
                                              std::string(qb::trimSpace(line.substr(colon + 1))));
  else if (qb::hasPrefix(line, "HTTP/")) *static_cast<qb::http::Headers*>(out) = qb::http::Headers();
  return s * n;
}

}  // namespace qbtest
