// The routes answer as it was written when every request escaped the text
// and each record field by field, kept for the tests and the benchmark as the
// reference that the writer of prepared listings must agree with byte for
// byte.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "views/parse.hpp"

namespace qbtest {

// {"raw", "routes", "static"} in pieces of about pieceSize, each handed to
// emit; stops when emit returns false. Whether every piece was taken.
inline bool referenceRoutesAnswerPieces(std::string_view raw, const std::vector<qb::views::Route>& routes,
                                        const qb::json& staticConfig, size_t pieceSize,
                                        const std::function<bool(std::string&&)>& emit) {
  std::string out;
  out.reserve(pieceSize + 4096);
  auto flushIfFull = [&] {
    if (out.size() < pieceSize) return true;
    if (!emit(std::move(out))) return false;
    out = std::string();
    out.reserve(pieceSize + 4096);
    return true;
  };
  // The text in segments that end after a line break, so that no character
  // of several bytes is cut; each escaped as a string whose quotes, but the
  // first and the last, are left out.
  out += "{\"raw\":";
  size_t at = 0;
  do {
    size_t end = raw.size();
    if (raw.size() - at > pieceSize) {
      size_t nl = raw.find('\n', at + pieceSize);
      if (nl != std::string_view::npos) end = nl + 1;
    }
    const size_t mark = out.size();
    qb::appendJSONString(out, raw.substr(at, end - at));
    if (at > 0) out.erase(mark, 1);        // the opening quote
    if (end < raw.size()) out.pop_back();  // the closing quote
    at = end;
    if (!flushIfFull()) return false;
  } while (at < raw.size());
  out += ",\"routes\":[";
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) out += ',';
    qb::views::appendRouteJSON(out, routes[i]);
    if (!flushIfFull()) return false;
  }
  out += "],\"static\":";
  out += qb::toJSON(staticConfig);
  out += '}';
  return emit(std::move(out));
}

inline std::string referenceRoutesAnswer(std::string_view raw, const std::vector<qb::views::Route>& routes,
                                         const qb::json& staticConfig) {
  std::string whole;
  referenceRoutesAnswerPieces(raw, routes, staticConfig, size_t{4} << 20, [&whole](std::string&& piece) {
    whole += piece;
    return true;
  });
  return whole;
}

}  // namespace qbtest
