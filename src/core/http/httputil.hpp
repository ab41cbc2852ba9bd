// The JSON answer helpers every handler uses, the "path" query parameter and
// the client address of a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/errors.hpp"
#include "core/http/http.hpp"
#include "core/base/json.hpp"

namespace qb {

// Status 200 (sent by the first write) and the value as one JSON document
// followed by a newline, Content-Type "application/json".
void writeJSON(http::ResponseWriter& w, const json& v);
void writeJSON(http::ResponseWriter& w, const ordered_json& v);
// The same for a document already written out as JSON (without the newline),
// for answers too large to build as a tree first.
void writeJSONText(http::ResponseWriter& w, std::string body);

// The status, then the value as JSON.
void writeStatus(http::ResponseWriter& w, int status, const json& v);
void writeStatus(http::ResponseWriter& w, int status, const ordered_json& v);

// Typed records (anything with a to_json) go out in their declared order.
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, json> && !std::is_same_v<std::remove_cvref_t<T>, ordered_json> &&
         std::is_constructible_v<ordered_json, const T&>) void writeJSON(http::ResponseWriter& w, const T& v) {
  writeJSON(w, ordered_json(v));
}
template <class T>
requires(!std::is_same_v<std::remove_cvref_t<T>, json> && !std::is_same_v<std::remove_cvref_t<T>, ordered_json> &&
         std::is_constructible_v<ordered_json, const T&>) void writeStatus(http::ResponseWriter& w, int status,
                                                                           const T& v) {
  writeStatus(w, status, ordered_json(v));
}

// The status and {"error": text}. The text is written as it is (no
// formatting applied); use the formatting overload for arguments.
void writeError(http::ResponseWriter& w, int status, std::string_view text);

// The status and {"error": the formatted text}, fmt syntax:
// writeError(w, 502, "interfaces: {}", err). Quote a value the way "%q"
// shows it with qb::quote.
template <class A, class... Args>
void writeError(http::ResponseWriter& w, int status, fmt::format_string<A, Args...> f, A&& a, Args&&... args) {
  writeError(w, status, std::string_view(fmt::format(f, std::forward<A>(a), std::forward<Args>(args)...)));
}

// The words of the "path" query parameter: a JSON list of texts, or a
// "/"-separated list; empty words are dropped.
std::vector<std::string> parsePathParam(const http::Request& r);

// The refusal of path words that hold a control character (a line feed
// would change a command line, a unit separator would stand for two words),
// when any does. Every view that takes a path answers it with 400.
Status checkPathWords(const std::vector<std::string>& words);
// The "path" parameter of a view (parsePathParam), or nullopt after
// answering 400 with the refusal of checkPathWords.
std::optional<std::vector<std::string>> pathParamOr400(http::ResponseWriter& w, const http::Request& r);

// The caller's address: on a request that trusts X-Forwarded-For
// (Request::trustProxy, set by the server from --trust-proxy), the last
// element of all "X-Forwarded-For" lines joined with "," (the proxy appends
// the address it saw, so a line the client sent first cannot win); else the
// host of the connection's remote address.
std::string clientIP(const http::Request& r);

}  // namespace qb
